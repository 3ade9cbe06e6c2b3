# What `cmake --install` lays out, used as a client developer uses it: the linux build is
# installed below the build folder, a client project finds it with find_package and builds,
# and the client registers the installed component and works with it in a private machine
# root. (The win64 layout has no package file; its client builds against the IDL.)
if(NOT WIN32 AND KIV_SANITIZE STREQUAL "" AND NOT KIV_BUILD_FUZZ)
  add_test(NAME install_client
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
                   ${CMAKE_CURRENT_BINARY_DIR}/install_client.run ${CMAKE_CXX_COMPILER})
  set_tests_properties(install_client PROPERTIES TIMEOUT 300)
endif()
