/* The marshalling tables of IKivUidTsb: the proxy file list of the code that widl generated
   from server/ikiv_uid_tsb.idl, and the one factory buffer of the proxy/stub class. */
#include <objbase.h>
#include <rpcproxy.h>

EXTERN_PROXY_FILE(ikiv_uid_tsb)

static const ProxyFileInfo* kivProxyFiles[] = {&ikiv_uid_tsb_ProxyFileInfo, 0};
static CStdPSFactoryBuffer kivPSFactory = {0, 0, 0, 0};

const void* KivProxyFileList(void) { return kivProxyFiles; }
void* KivProxyFactory(void) { return &kivPSFactory; }

/* The stubs' Release, bound to this library's factory buffer. */
ULONG WINAPI CStdStubBuffer_Release(IRpcStubBuffer* This) {
  return NdrCStdStubBuffer_Release(This, (IPSFactoryBuffer*)&kivPSFactory);
}
