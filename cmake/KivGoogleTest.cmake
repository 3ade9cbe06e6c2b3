# GoogleTest from Debian's source package, built for the target being compiled.
set(KIV_GTEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${KIV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL SYSTEM)
# GCC 12's -Wrestrict false positive (see tests/CMakeLists.txt) fires in GoogleTest's own
# sources at -O3 too.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(gtest PRIVATE -Wno-restrict)
endif()

if(WIN32)
  set(KIV_TEST_LAUNCHER ${CMAKE_CROSSCOMPILING_EMULATOR})
else()
  # Each test program gets a private machine root (see platform/posix/root.h).
  set(KIV_TEST_LAUNCHER sh;${CMAKE_SOURCE_DIR}/cmake/posix-run.sh)
endif()

# kiv_add_test(NAME <name> SOURCES <files...> [LIBS <libs...>] [TIMEOUT <s>])
# One ctest entry per program; GoogleTest prints the individual cases.
function(kiv_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE kivtestsupport kivcore kiv_warnings ${T_LIBS})
  add_test(NAME ${T_NAME} COMMAND ${KIV_TEST_LAUNCHER} $<TARGET_FILE:${T_NAME}>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
