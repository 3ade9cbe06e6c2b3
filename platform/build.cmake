# Windows: the marshalling runtime (rpcrt4) for platform/marshal.h.
if(WIN32)
  target_link_libraries(kivcore PUBLIC rpcrt4)
  # The version calls (GetFileVersionInfoW and VerQueryValueW) for platform/file_version.h.
  target_link_libraries(kivcore PUBLIC version)
endif()

# The machine group of the POSIX back end: the accounts that may use the machine's shared
# named objects. A machine root made by this layer is given this group when it exists.
if(NOT WIN32)
  set(KIV_MACHINE_GROUP "kivuidtsb" CACHE STRING
      "POSIX: the group whose members share the machine's named kernel objects")
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/platform/posix/root_posix.cpp APPEND PROPERTY
               COMPILE_DEFINITIONS KIV_MACHINE_GROUP="${KIV_MACHINE_GROUP}")
endif()
