# The library of the logic. Each subsystem folder contributes its *.cpp files; platform/
# contributes common/ plus the back end that this build selects. Adding a source file to one
# of these folders needs no change here.
set(_kiv_dirs store thread persistence datetime folder)
set(_kiv_sources)
foreach(dir IN LISTS _kiv_dirs)
  file(GLOB _files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(APPEND _kiv_sources ${_files})
endforeach()
file(GLOB _platform CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/platform/common/*.cpp
     ${CMAKE_SOURCE_DIR}/platform/${KIV_BACKEND}/*.cpp)
if(WIN32)
  list(APPEND _kiv_sources ${_platform})
endif()
# The component object and its argument conversions; the rest of server/ (the DLL's module,
# exports and registration) is built by server/library.cmake.
list(APPEND _kiv_sources ${CMAKE_SOURCE_DIR}/server/kiv_uid_tsb.cpp
     ${CMAKE_SOURCE_DIR}/server/interface_args.cpp)
# The bulk interface, a part of the component object, and its argument conversions.
list(APPEND _kiv_sources ${CMAKE_SOURCE_DIR}/server/kiv_uid_tsb_bulk.cpp
     ${CMAKE_SOURCE_DIR}/server/bulk_args.cpp)

add_library(kivcore STATIC ${_kiv_sources})
target_include_directories(kivcore PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kivcore PRIVATE kiv_warnings)
if(WIN32)
  target_link_libraries(kivcore PUBLIC ole32 oleaut32 advapi32 shell32 uuid)
else()
  # POSIX: the platform layer is one shared library, the support library that the component
  # and every client load once (one allocator for BSTR and SAFEARRAY, one class loader, one
  # table of kernel objects per process). server/build.cmake adds the identifiers to it.
  find_package(Threads REQUIRED)
  add_library(KivUidTsbSupport SHARED ${_platform})
  target_include_directories(KivUidTsbSupport PUBLIC $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>)
  target_link_libraries(KivUidTsbSupport PUBLIC Threads::Threads rt ${CMAKE_DL_LIBS}
                        PRIVATE kiv_warnings)
  if(KIV_SANITIZE STREQUAL "")
    target_link_options(KivUidTsbSupport PRIVATE -Wl,--no-undefined)
  endif()
  target_link_libraries(kivcore PUBLIC KivUidTsbSupport)
endif()

# Optional per-folder additions (generated code, the DLL, helper programs).
foreach(dir IN ITEMS ${_kiv_dirs} server platform kivuid capi)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/build.cmake)
    include(${CMAKE_SOURCE_DIR}/${dir}/build.cmake)
  endif()
endforeach()
