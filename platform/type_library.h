#pragma once
// Type libraries and error objects of OLE automation (Windows only: POSIX has no type
// library, no typelib dispatch and no error objects; nothing there calls these).
//  - LoadTypeLibEx: the type library in `file` (a library's TYPELIB resource 1 when `file`
//    is a module), REGKIND_NONE: nothing is registered. oleaut32's results.
//  - CreateErrorInfo, SetErrorInfo, GetErrorInfo: the thread's error object, as oleaut32
//    gives them (SetErrorInfo(0, nullptr) clears it; GetErrorInfo gives S_FALSE and null
//    when there is none, and takes the object off the thread).
#include "platform/types.h"

#if defined(_WIN32)
namespace plat {

HRESULT LoadTypeLibEx(const char16_t* file, REGKIND kind, ITypeLib** library);
HRESULT CreateErrorInfo(ICreateErrorInfo** info);
HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info);
HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info);

}  // namespace plat
#endif
