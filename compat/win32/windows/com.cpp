// COM: the system's own runtime (ole32, oleaut32).
#include "kqwin32/com.h"

#include "system.h"

using namespace kqsys;

// g below reinterprets a GUID reference as sys::GUID, which only works when the two types agree in
// layout.
KQ_SAME_LAYOUT(GUID, sys::GUID);
KQ_SAME_LAYOUT(VARIANT, sys::VARIANT);

namespace {

// No copy is made: the system reads the caller's GUID in place.
const sys::GUID &g(const GUID &guid) {
    return reinterpret_cast<const sys::GUID &>(guid);
}

}  // namespace

HRESULT CoInitialize(LPVOID pvReserved) {
    return sys::CoInitialize(pvReserved);
}
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    return sys::CoInitializeEx(pvReserved, dwCoInit);
}
void CoUninitialize() {
    sys::CoUninitialize();
}
HRESULT OleInitialize(LPVOID pvReserved) {
    return sys::OleInitialize(pvReserved);
}
void OleUninitialize() {
    sys::OleUninitialize();
}
// The objects come back with the system's vtables; the interfaces declare the
// same slots in the same order with the system's calling convention.
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID *ppv) {
    // ppv is handed through as it is, so the system writes the new object's pointer straight into
    // the caller's variable.
    return sys::CoCreateInstance(g(rclsid), cast<sys::LPUNKNOWN>(pUnkOuter), dwClsContext, g(riid),
                                 ppv);
}
LPVOID CoTaskMemAlloc(SIZE_T cb) {
    return sys::CoTaskMemAlloc(cb);
}
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
    return sys::CoTaskMemRealloc(pv, cb);
}
HLOCAL LocalFree(HLOCAL hMem) {
    return cast<HLOCAL>(sys::LocalFree(cast<sys::HLOCAL>(hMem)));
}
// The returned BSTR comes from the system's allocator and must be released with SysFreeString
// below.
BSTR SysAllocString(const OLECHAR *psz) {
    return u(sys::SysAllocString(w(psz)));
}
// ui counts characters, not bytes; the system adds the terminator itself.
BSTR SysAllocStringLen(const OLECHAR *strIn, UINT ui) {
    return u(sys::SysAllocStringLen(w(strIn), ui));
}
void SysFreeString(BSTR bstrString) {
    sys::SysFreeString(w(bstrString));
}
UINT SysStringLen(BSTR pbstr) {
    return sys::SysStringLen(w(pbstr));
}
void VariantInit(VARIANT *pvarg) {
    sys::VariantInit(cast<sys::VARIANT *>(pvarg));
}
// Frees what the VARIANT owns, such as a BSTR, and leaves it empty; VariantInit must have run on
// it before.
HRESULT VariantClear(VARIANT *pvarg) {
    return sys::VariantClear(cast<sys::VARIANT *>(pvarg));
}
