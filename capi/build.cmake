# The flat C API for plain C callers and foreign-function interfaces (POSIX):
# libKivUidTsbC.so, its header capi/kiv_uid_tsb_c.h, over the support library. Only the
# KivUidTsb* entry points are exported.
if(NOT WIN32)
  add_library(KivUidTsbC SHARED ${CMAKE_SOURCE_DIR}/capi/kiv_uid_tsb_c.cpp)
  target_link_libraries(KivUidTsbC PUBLIC KivUidTsbSupport PRIVATE kiv_warnings)
  set_target_properties(KivUidTsbC PROPERTIES CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON INSTALL_RPATH "$ORIGIN")
  include(GNUInstallDirs)
  install(TARGETS KivUidTsbC LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/capi/kiv_uid_tsb_c.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/KivUidTsbIf64)
endif()
