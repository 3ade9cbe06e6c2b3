# kivuid, the command-line client: its commands in the library kivuidcmd (which the tests run
# in-process), and the program around them. Not part of kivcore.
file(GLOB _kivuid_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/kivuid/*.cpp)
list(REMOVE_ITEM _kivuid_sources ${CMAKE_SOURCE_DIR}/kivuid/main.cpp)
add_library(kivuidcmd STATIC ${_kivuid_sources})
target_link_libraries(kivuidcmd PUBLIC kivcore PRIVATE kiv_warnings)

add_executable(kivuid ${CMAKE_SOURCE_DIR}/kivuid/main.cpp)
target_link_libraries(kivuid PRIVATE kivuidcmd kiv_warnings)
target_compile_definitions(kivuid PRIVATE KIV_VERSION_TEXT="${PROJECT_VERSION}")
if(WIN32)
  # The wide command line is read through CommandLineToArgvW.
  target_link_libraries(kivuid PRIVATE shell32)
endif()
