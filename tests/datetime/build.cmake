# The date-time tests run in two zones, one with daylight-saving rules and one without; the
# zone-dependent cases read TZ to know which. Wine takes its zone from the same variable.
set_tests_properties(datetime_tests PROPERTIES ENVIRONMENT "TZ=Europe/Berlin")
add_test(NAME datetime_tests_no_dst
         COMMAND ${KIV_TEST_LAUNCHER} $<TARGET_FILE:datetime_tests> --gtest_filter=*Local*)
set_tests_properties(datetime_tests_no_dst PROPERTIES ENVIRONMENT "TZ=Asia/Kolkata" TIMEOUT 300)
