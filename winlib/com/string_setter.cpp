/*
 * CStringSetter answers IStringSetter and IUnknown and writes each SetString call into the
 * receiver's string, with its reference count kept by CUnknownSingleThread.
 */
#include "com/string_setter.h"

HRESULT STDMETHODCALLTYPE CStringSetter::QueryInterface(REFIID riid, void **object) {
    if (object == nullptr) {
        return E_NOINTERFACE;
    }
    *object = nullptr;
    // Both interface IDs give the same pointer, and the reference handed out is counted before
    // returning.
    if (riid == IID_IStringSetter || riid == IID_IUnknown) {
        *object = static_cast<IStringSetter *>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE CStringSetter::SetString(uint32_t length, const char *bytes) {
    // A zero length or null bytes empty the target instead of failing; otherwise exactly length
    // bytes are copied, embedded NULs included.
    if (length == 0 || bytes == nullptr) {
        m_target->clear();
    } else {
        m_target->assign(bytes, length);
    }
    return S_OK;
}
