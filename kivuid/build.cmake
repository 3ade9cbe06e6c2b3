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

# cmake --install: bin/kivuid (kivuid.exe), which finds the server library beside it or in the
# lib/ beside its bin/.
include(GNUInstallDirs)
install(TARGETS kivuid RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT WIN32)
  set_target_properties(kivuid PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  target_compile_definitions(kivuid PRIVATE KIV_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}")
else()
  target_compile_definitions(kivuid PRIVATE KIV_INSTALL_LIBDIR="")
endif()
