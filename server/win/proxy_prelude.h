/* Included ahead of the proxy code that widl generates. That code guards its marshalling
   with structured exception handling, which mingw-w64's C compiler lacks: the guarded block
   runs plainly and a marshalling fault is not caught. The three IUnknown proxies of rpcrt4
   are declared for C. */
#include <objbase.h>
#undef GetExceptionCode
#undef AbnormalTermination
#define __try if (1)
#define __except(filter) else if (0)
#define __finally if (1)
#define GetExceptionCode() 0
#define AbnormalTermination() 0
HRESULT STDMETHODCALLTYPE IUnknown_QueryInterface_Proxy(IUnknown* This, REFIID riid, void** ppv);
ULONG STDMETHODCALLTYPE IUnknown_AddRef_Proxy(IUnknown* This);
ULONG STDMETHODCALLTYPE IUnknown_Release_Proxy(IUnknown* This);
