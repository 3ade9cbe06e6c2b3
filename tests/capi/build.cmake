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
