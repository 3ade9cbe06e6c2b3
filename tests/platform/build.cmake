# The differential program of the calendar and zone conversions. The win64 build runs it under
# wine and compares its output with that of the same program built against the POSIX layer in
# the linux build (which the first test brings up to date, configuring it if needed).
add_executable(kiv_calendar_diff ${CMAKE_CURRENT_LIST_DIR}/calendar_diff.cpp)
target_link_libraries(kiv_calendar_diff PRIVATE kivcore kiv_warnings)

if(WIN32)
  set(KIV_LINUX_BUILD_DIR "${CMAKE_SOURCE_DIR}/build/linux" CACHE PATH
      "The linux build whose POSIX layer the differential tests compare with")
  set(_diff sh ${CMAKE_CURRENT_LIST_DIR}/calendar_diff.sh ${CMAKE_SOURCE_DIR} ${KIV_LINUX_BUILD_DIR})
  add_test(NAME calendar_diff_host COMMAND ${_diff} host)
  set_tests_properties(calendar_diff_host PROPERTIES FIXTURES_SETUP calendar_diff_host TIMEOUT 600)
  set(_zones UTC Europe/Berlin Europe/London America/New_York America/St_Johns Australia/Sydney
      Pacific/Auckland Asia/Tokyo Asia/Kolkata America/Sao_Paulo)
  add_test(NAME calendar_diff_calendar
           COMMAND ${_diff} calendar -- ${KIV_TEST_LAUNCHER} $<TARGET_FILE:kiv_calendar_diff>)
  set(_names calendar_diff_calendar)
  foreach(zone IN LISTS _zones)
    string(REPLACE "/" "_" _name "calendar_diff_zone_${zone}")
    add_test(NAME ${_name}
             COMMAND ${_diff} zone ${zone} -- ${KIV_TEST_LAUNCHER} $<TARGET_FILE:kiv_calendar_diff>)
    list(APPEND _names ${_name})
  endforeach()
  set_tests_properties(${_names} PROPERTIES FIXTURES_REQUIRED calendar_diff_host TIMEOUT 300)
endif()

# The kill stress of the named objects (POSIX): a by-hand program, run briefly as a test.
if(NOT WIN32)
  add_executable(kill_stress ${CMAKE_CURRENT_LIST_DIR}/kill_stress.cpp)
  target_link_libraries(kill_stress PRIVATE kivcore kiv_warnings)
  add_test(NAME kill_stress COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/posix-run.sh
           $<TARGET_FILE:kill_stress> 3 8)
  set_tests_properties(kill_stress PROPERTIES TIMEOUT 120)
endif()

# The registry's trust tests (POSIX): a library that another account plants, whose loading
# leaves a proof, and the real kivuid program and server library that root runs.
if(NOT WIN32)
  add_library(kiv_planted_server MODULE ${CMAKE_CURRENT_LIST_DIR}/planted_server.cpp)
  target_link_libraries(kiv_planted_server PRIVATE kiv_warnings)
  target_include_directories(kiv_planted_server PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(platform_tests PRIVATE
                             KIV_PLANTED_SERVER="$<TARGET_FILE:kiv_planted_server>"
                             KIV_KIVUID_PROGRAM="$<TARGET_FILE:kivuid>"
                             KIV_SERVER_LIBRARY="$<TARGET_FILE:KivUidTsbIf64>")
  add_dependencies(platform_tests kiv_planted_server kivuid KivUidTsbIf64)
endif()
