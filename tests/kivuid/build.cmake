# The command layer's tests run the commands in-process (kivuidcmd) over a real CKivUidTsb;
# the program's own tests start the kivuid program built one folder above them.
target_sources(kivuid_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cli_fixture.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/program_run.cpp)
target_link_libraries(kivuid_tests PRIVATE kivuidcmd)
add_dependencies(kivuid_tests kivuid)
# The versions that kivuid --version and the library's file carry.
target_compile_definitions(kivuid_tests PRIVATE KIV_TEST_VERSION="${PROJECT_VERSION}"
                                                KIV_TEST_FILE_VERSION="${KIV_FILE_VERSION}")
# The local-time arguments in a zone with daylight-saving rules (the cases read TZ).
add_test(NAME kivuid_tests_local_time
         COMMAND ${KIV_TEST_LAUNCHER} $<TARGET_FILE:kivuid_tests> --gtest_filter=LocalTimeArguments.*)
set_tests_properties(kivuid_tests_local_time PROPERTIES ENVIRONMENT "TZ=Europe/Berlin" TIMEOUT 300)
