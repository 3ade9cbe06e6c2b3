# Windows: the marshalling runtime (rpcrt4) for platform/marshal.h.
if(WIN32)
  target_link_libraries(kivcore PUBLIC rpcrt4)
endif()
