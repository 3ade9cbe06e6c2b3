# libFuzzer targets (clang, with the address and undefined-behaviour sanitizers): the linux-fuzz
# preset builds them and its test run fuzzes each for KIV_FUZZ_SECONDS (six targets of 30 s:
# about three minutes in all). New inputs go to a corpus below the build folder; the seeds in
# corpus/ are only read. The registrar's target writes the registry of a private machine root
# (cmake/posix-run.sh), the named segment's target that root's named objects.
if(KIV_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KIV_BUILD_FUZZ needs clang")
  endif()
  set(KIV_FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzz target runs in the tests")
  target_compile_options(kivcore PRIVATE -fsanitize=fuzzer-no-link)
  set(_extra_registrar ${CMAKE_SOURCE_DIR}/server/registrar.cpp)
  set(_launcher_registrar sh ${CMAKE_SOURCE_DIR}/cmake/posix-run.sh)
  set(_launcher_named_segment sh ${CMAKE_SOURCE_DIR}/cmake/posix-run.sh)
  foreach(name IN ITEMS parse record_line registrar data_file named_segment file_time)
    add_executable(fuzz_${name} ${CMAKE_CURRENT_LIST_DIR}/${name}_fuzz.cpp ${_extra_${name}})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE kivcore kiv_warnings)
    set(_work ${CMAKE_CURRENT_BINARY_DIR}/fuzz_${name}.run)
    add_test(NAME fuzz_${name}
             COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1/corpus\" && shift && exec \"$@\""
                     fuzz ${_work} ${_launcher_${name}} $<TARGET_FILE:fuzz_${name}> -max_total_time=${KIV_FUZZ_SECONDS}
                     -timeout=10 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1
                     -artifact_prefix=${_work}/ ${_work}/corpus
                     ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
    math(EXPR _timeout "${KIV_FUZZ_SECONDS} * 2 + 120")
    set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT ${_timeout} ENVIRONMENT "TZ=Europe/Berlin")
  endforeach()
endif()
