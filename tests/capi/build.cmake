# A C program over the flat C API: the header is plain C (compiled as C99 with every warning),
# every entry point links by its C name, the unregistered class is refused, and once the
# component has registered itself a record goes in and comes back.
if(NOT WIN32)
  add_executable(kiv_capi_c_client ${CMAKE_CURRENT_LIST_DIR}/c_client.c)
  set_target_properties(kiv_capi_c_client PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                        C_EXTENSIONS OFF)
  target_compile_options(kiv_capi_c_client PRIVATE -Wall -Wextra -pedantic -Werror)
  target_include_directories(kiv_capi_c_client PRIVATE ${CMAKE_SOURCE_DIR})
  find_package(Threads REQUIRED)
  target_link_libraries(kiv_capi_c_client PRIVATE KivUidTsbC Threads::Threads ${CMAKE_DL_LIBS})
  add_test(NAME capi_c_client
           COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/posix-run.sh $<TARGET_FILE:kiv_capi_c_client>
                   $<TARGET_FILE:KivUidTsbIf64>)
endif()

# The flat C API as a foreign-function caller uses it: Python's ctypes (the system's python3,
# nothing installed) registers the component through its own DllRegisterServer and works on
# the store through libKivUidTsbC.so. Not under the sanitizers (python3 does not load them).
if(NOT WIN32 AND KIV_SANITIZE STREQUAL "")
  find_program(KIV_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(KIV_SYSTEM_PYTHON3)
    add_test(NAME capi_python_tests
             COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/posix-run.sh ${KIV_SYSTEM_PYTHON3}
                     ${CMAKE_CURRENT_LIST_DIR}/ctypes_test.py $<TARGET_FILE:KivUidTsbC>
                     $<TARGET_FILE:KivUidTsbIf64>)
    set_tests_properties(capi_python_tests PROPERTIES TIMEOUT 120)
  endif()
endif()
