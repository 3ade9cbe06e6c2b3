# The child program of the cross-process store tests, built beside the test programs.
add_executable(store_child ${CMAKE_CURRENT_LIST_DIR}/store_child.cpp)
target_link_libraries(store_child PRIVATE kivcore kiv_warnings)
add_dependencies(persistence_tests store_child)

# The stress run of many processes, some of them killed or stopped, run by hand at a
# meaningful size (store_stress run PROCS OPS KILLS SEED [MODE [FOLDER [PAUSE]]] [--phases=...]);
# ctest runs it at a tiny size, its children clients of the registered component library
# ("com") and, on linux, also with data managers of their own.
add_executable(store_stress ${CMAKE_CURRENT_LIST_DIR}/store_stress.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/child_process.cpp)
target_include_directories(store_stress PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(store_stress PRIVATE kivcore kivuidcmd kiv_warnings)
target_compile_definitions(store_stress PRIVATE KIV_SERVER_LIBRARY="$<TARGET_FILE:KivUidTsbIf64>")
add_dependencies(store_stress KivUidTsbIf64)
add_test(NAME store_stress_tiny COMMAND ${KIV_TEST_LAUNCHER} $<TARGET_FILE:store_stress> run 3 60 3 1 com)
set_tests_properties(store_stress_tiny PROPERTIES TIMEOUT 60)
# The checker itself, on made-up journals and files with one fault each.
add_test(NAME store_stress_check_self COMMAND ${KIV_TEST_LAUNCHER} $<TARGET_FILE:store_stress> check-self)
# The mutant self-test: a small run passes, and fails with each safeguard of the store
# switched off in its children (no change notice, no digest check at a hold, a failed save at
# the end that nobody hears of).
add_test(NAME store_stress_mutants COMMAND ${KIV_TEST_LAUNCHER} $<TARGET_FILE:store_stress> self-test)
set_tests_properties(store_stress_mutants PROPERTIES TIMEOUT 120)
if(NOT WIN32)
  add_test(NAME store_stress_tiny_direct
           COMMAND ${KIV_TEST_LAUNCHER} $<TARGET_FILE:store_stress> run 3 60 3 2 2)
  set_tests_properties(store_stress_tiny_direct PROPERTIES TIMEOUT 60)
  # The phases that need root (a tmpfs run full, an outside account), each under a second;
  # without root they say they were skipped. The longstop phase (25 s) is run by hand.
  add_test(NAME store_stress_full_account
           COMMAND ${KIV_TEST_LAUNCHER} $<TARGET_FILE:store_stress> run 3 60 0 5 com
                   --phases=full,account)
  set_tests_properties(store_stress_full_account PROPERTIES TIMEOUT 60)
endif()

# By-hand measurements of loads and reloads (load_probe write|load|reload ...); not a test.
add_executable(load_probe ${CMAKE_CURRENT_LIST_DIR}/load_probe.cpp)
target_link_libraries(load_probe PRIVATE kivcore kiv_warnings)

# The child program of the cross-process tests of record times (the times clients make).
add_executable(time_child ${CMAKE_CURRENT_LIST_DIR}/time_child.cpp)
target_include_directories(time_child PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(time_child PRIVATE kivcore kiv_warnings)
add_dependencies(persistence_tests time_child)

# The odd time lines again in a zone without daylight rules, where a line's local time (no
# zone) is converted by the zone's bias alone. Wine takes its zone from the same variable.
add_test(NAME persistence_odd_times_no_dst
         COMMAND ${KIV_TEST_LAUNCHER} $<TARGET_FILE:persistence_tests>
                 --gtest_filter=OddTimeLinesTest.*:RecordLine.*)
set_tests_properties(persistence_odd_times_no_dst PROPERTIES ENVIRONMENT "TZ=Asia/Kolkata"
                     TIMEOUT 120)
