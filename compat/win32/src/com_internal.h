// Pieces the COM-served classes share.
#pragma once

#include <atomic>

#include "kqwin32/com.h"

namespace compat::com {

// Reference count of an object made with new; the last Release deletes it.
class RefCount {
  public:
    ULONG add() { return refs_.fetch_add(1) + 1; }
    // Returns the count left; the caller deletes at 0.
    ULONG drop() { return refs_.fetch_sub(1) - 1; }

  private:
    std::atomic<ULONG> refs_{1};
};

// A new object of class T asked for riid: the caller's reference, or none.
template <class T>
HRESULT create_object(REFIID riid, void **object) {
    auto *made = new T;
    HRESULT hr = made->QueryInterface(riid, object);
    made->Release();
    return hr;
}

// The classes CoCreateInstance serves.
HRESULT create_shell_link(REFIID riid, void **object);
HRESULT create_shell_dispatch(REFIID riid, void **object);

// A BSTR copy of text (nullptr when out of memory).
BSTR make_bstr(std::u16string_view text);

}  // namespace compat::com
