/* The marshalling tables of IKivUidTsb and IKivUidTsbBulk: the proxy file list of the code
   that widl generated from server/ikiv_uid_tsb.idl and server/ikiv_uid_tsb_bulk.idl, and the
   one factory buffer of the proxy/stub class (IID_IKivUidTsb), which serves both. */
#include <objbase.h>
#include <rpcproxy.h>

EXTERN_PROXY_FILE(ikiv_uid_tsb)
EXTERN_PROXY_FILE(ikiv_uid_tsb_bulk)

static const ProxyFileInfo* kivProxyFiles[] = {&ikiv_uid_tsb_ProxyFileInfo,
                                               &ikiv_uid_tsb_bulk_ProxyFileInfo, 0};
static CStdPSFactoryBuffer kivPSFactory = {0, 0, 0, 0};

const void* KivProxyFileList(void) { return kivProxyFiles; }
void* KivProxyFactory(void) { return &kivPSFactory; }

/* The stubs' Release, bound to this library's factory buffer. */
ULONG WINAPI CStdStubBuffer_Release(IRpcStubBuffer* This) {
  return NdrCStdStubBuffer_Release(This, (IPSFactoryBuffer*)&kivPSFactory);
}
