# The server's in-process tests link the server's objects themselves.
target_sources(server_tests PRIVATE ${KIV_SERVER_OBJECTS})
add_dependencies(server_tests kivserver)
if(WIN32)
  target_sources(server_tests PRIVATE ${KIV_SERVER_RC})
  add_dependencies(server_tests kiv_typelib)
  # A source's properties belong to the folder that sets them: the resource's compile here
  # depends on what it embeds as it does for the library itself.
  get_source_file_property(_rc_depends ${KIV_SERVER_RC} DIRECTORY ${CMAKE_SOURCE_DIR} OBJECT_DEPENDS)
  set_source_files_properties(${KIV_SERVER_RC} PROPERTIES OBJECT_DEPENDS "${_rc_depends}")
endif()

# The client tests: the server library as clients see it, registered by the platform's own
# tool, created through the class loader only. server_child is their child program.
add_executable(server_child ${CMAKE_CURRENT_LIST_DIR}/client/server_child.cpp)
target_link_libraries(server_child PRIVATE kivcore kiv_warnings)
kiv_add_test(NAME server_client_tests
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/client/client_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/client/run_program.cpp)
target_compile_definitions(server_client_tests PRIVATE
                           KIV_SERVER_LIBRARY="$<TARGET_FILE:KivUidTsbIf64>")
add_dependencies(server_client_tests server_child KivUidTsbIf64)

if(NOT WIN32)
  # A server whose DllGetClassObject fails or gives nothing, for the class loader's tests.
  add_library(kiv_bad_server MODULE ${CMAKE_CURRENT_LIST_DIR}/client/bad_server.cpp)
  target_link_libraries(kiv_bad_server PRIVATE kiv_warnings)
  target_include_directories(kiv_bad_server PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(server_client_tests PRIVATE
                             KIV_BAD_SERVER_LIBRARY="$<TARGET_FILE:kiv_bad_server>")
  add_dependencies(server_client_tests kiv_bad_server)
endif()

if(WIN32)
  # Scripts as clients: VBScript and JScript (tests/server/scripts/) run by the system's
  # cscript against the library registered by the stock regsvr32; the automation registry keys.
  kiv_add_test(NAME server_script_tests
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/client/script_test.cpp
                       ${CMAKE_CURRENT_LIST_DIR}/client/run_program.cpp)
  target_compile_definitions(server_script_tests PRIVATE
                             KIV_SERVER_LIBRARY="$<TARGET_FILE:KivUidTsbIf64>"
                             KIV_SCRIPT_DIR="${CMAKE_CURRENT_LIST_DIR}/scripts")
  add_dependencies(server_script_tests KivUidTsbIf64)
endif()
# The bulk interface's tests read what another process loads (tests/persistence/store_child).
add_dependencies(server_tests store_child)
