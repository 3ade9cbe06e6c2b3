// POSIX has no marshalling: the server carries no proxy/stub tables.
#include "server/proxy_tables.h"

extern "C" const void* KivProxyFileList() { return nullptr; }
extern "C" void* KivProxyFactory() { return nullptr; }
