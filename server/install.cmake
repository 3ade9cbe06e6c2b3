# What `cmake --install` lays out for a client developer:
#   win64:  bin/KivUidTsbIf64.dll; include/KivUidTsbIf64/ with the IDL and what widl makes of
#           it (ikiv_uid_tsb_idl.h, ikiv_uid_tsb_i.c); share/doc/KivUidTsbIf64/README.md.
#   POSIX:  lib/libKivUidTsbIf64.so (the component, loaded by the class loader);
#           lib/libKivUidTsbSupport.so (automation calls, class loader, registry: every client
#           links it); include/KivUidTsbIf64/ with server/ikiv_uid_tsb.h, its identifiers and
#           the platform headers it needs; the IDL; the README; and
#           lib/cmake/KivUidTsbIf64/ for find_package(KivUidTsbIf64 1.0), which gives the target
#           KivUidTsbIf64::Support and the variable KivUidTsbIf64_SERVER_LIBRARY, with its
#           version file; platform/calendar.h, the calls that make a DATE.
#   Both:   bin/kivuid (kivuid.exe on win64), the command-line client (kivuid/build.cmake).
include(GNUInstallDirs)
set(_inc ${CMAKE_INSTALL_INCLUDEDIR}/KivUidTsbIf64)
install(FILES ${KIV_IDL} DESTINATION ${_inc})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(WIN32)
  install(TARGETS KivUidTsbIf64 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${KIV_GENERATED}/ikiv_uid_tsb_idl.h ${KIV_GENERATED}/ikiv_uid_tsb_i.c
          DESTINATION ${_inc})
else()
  # The same search path in the build folder as installed: the support library beside it.
  # The build folder's own path, rewritten at install, was padded with an empty entry, which
  # the loader takes for the working folder of whichever process loads the server.
  set_target_properties(KivUidTsbIf64 PROPERTIES INSTALL_RPATH "$ORIGIN"
                        BUILD_WITH_INSTALL_RPATH ON)
  target_include_directories(KivUidTsbSupport SYSTEM INTERFACE $<INSTALL_INTERFACE:${_inc}>)
  install(TARGETS KivUidTsbIf64 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set_target_properties(KivUidTsbSupport PROPERTIES EXPORT_NAME Support)
  install(TARGETS KivUidTsbSupport EXPORT KivUidTsbIf64Targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/server/ikiv_uid_tsb.h
                ${KIV_GENERATED}/server/ikiv_uid_tsb_ids.h
          DESTINATION ${_inc}/server)
  install(FILES ${CMAKE_SOURCE_DIR}/platform/types.h ${CMAKE_SOURCE_DIR}/platform/unknown.h
                ${CMAKE_SOURCE_DIR}/platform/automation.h
                ${CMAKE_SOURCE_DIR}/platform/class_loader.h
                ${CMAKE_SOURCE_DIR}/platform/module.h ${CMAKE_SOURCE_DIR}/platform/registry.h
                ${CMAKE_SOURCE_DIR}/platform/com.h ${CMAKE_SOURCE_DIR}/platform/calendar.h
          DESTINATION ${_inc}/platform)
  install(FILES ${CMAKE_SOURCE_DIR}/platform/posix/win32_defs.h
          DESTINATION ${_inc}/platform/posix)
  set(_cmake ${CMAKE_INSTALL_LIBDIR}/cmake/KivUidTsbIf64)
  install(EXPORT KivUidTsbIf64Targets NAMESPACE KivUidTsbIf64:: DESTINATION ${_cmake})
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/KivUidTsbIf64Config.cmake CONTENT [[
# find_package(KivUidTsbIf64): the support library every client links, and the component.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/KivUidTsbIf64Targets.cmake")
get_filename_component(_kiv_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
# The component library, as a registration names it (InprocServer32).
set(KivUidTsbIf64_SERVER_LIBRARY "${_kiv_prefix}/@CMAKE_INSTALL_LIBDIR@/libKivUidTsbIf64.so")
unset(_kiv_prefix)
]] @ONLY)
  include(CMakePackageConfigHelpers)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/KivUidTsbIf64ConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/KivUidTsbIf64Config.cmake
                ${CMAKE_BINARY_DIR}/KivUidTsbIf64ConfigVersion.cmake
          DESTINATION ${_cmake})
endif()

# The bulk interface IKivUidTsbBulk, beside IKivUidTsb: its IDL, and its header and identifier
# as each target has them.
install(FILES ${KIV_BULK_IDL} DESTINATION ${_inc})
if(WIN32)
  install(FILES ${KIV_GENERATED}/ikiv_uid_tsb_bulk_idl.h ${KIV_GENERATED}/ikiv_uid_tsb_bulk_i.c
          DESTINATION ${_inc})
else()
  install(FILES ${CMAKE_SOURCE_DIR}/server/ikiv_uid_tsb_bulk.h
                ${KIV_GENERATED}/server/ikiv_uid_tsb_bulk_ids.h
          DESTINATION ${_inc}/server)
endif()
