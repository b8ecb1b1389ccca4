// Apartment counts, class creation, task memory, BSTR and VARIANT.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "com_internal.h"
#include "kqwin32/machine.h"
#include "kqwin32/record.h"
#include "kqwin32/shell.h"
#include "kqwin32/text.h"

namespace {

// Apartment state of this thread: how many initialisations are open, and
// whether OLE (single-threaded) or the free-threaded model was asked for.
struct Apartment {
    // Counts the open initialisations on this thread; multithreaded holds the model that the first
    // of them chose.
    int count = 0;
    bool multithreaded = false;
};
thread_local Apartment t_apartment;

// The first call on a thread fixes the model and gives S_OK, and later calls with the same model
// count up and give S_FALSE. A call with the other model while any initialisation is open gives
// RPC_E_CHANGED_MODE without counting, so it needs no matching uninitialise. Example:
// CoInitializeEx(MULTITHREADED) then CoInitialize gives RPC_E_CHANGED_MODE and leaves the count at
// 1.
HRESULT enter_apartment(bool multithreaded) {
    Apartment &a = t_apartment;
    if (a.count > 0 && a.multithreaded != multithreaded) {
        return RPC_E_CHANGED_MODE;
    }
    // Setting the model again is harmless: either the count is 0 or the model already equals it.
    a.multithreaded = multithreaded;
    return a.count++ == 0 ? S_OK : S_FALSE;
}

// An uninitialise with nothing open is ignored, so the count never goes below 0.
void leave_apartment() {
    if (t_apartment.count > 0) {
        --t_apartment.count;
    }
}

}  // namespace

HRESULT CoInitialize(LPVOID pvReserved) {
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

// Only these two values are accepted exactly; either one combined with other COINIT bits gives
// E_INVALIDARG.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    if (pvReserved != nullptr ||
        (dwCoInit != COINIT_APARTMENTTHREADED && dwCoInit != COINIT_MULTITHREADED)) {
        return E_INVALIDARG;
    }
    return enter_apartment(dwCoInit == COINIT_MULTITHREADED);
}

void CoUninitialize() {
    leave_apartment();
}

// Shares the counter with CoInitialize as the single-threaded model, so after
// CoInitializeEx(MULTITHREADED) this gives RPC_E_CHANGED_MODE.
HRESULT OleInitialize(LPVOID pvReserved) {
    if (pvReserved != nullptr) {
        return E_INVALIDARG;
    }
    return enter_apartment(false);
}

void OleUninitialize() {
    leave_apartment();
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID *ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    HRESULT hr;
    // The context must hold at least one CLSCTX_ALL bit and none outside it.
    if ((dwClsContext & CLSCTX_ALL) == 0 || (dwClsContext & ~CLSCTX_ALL) != 0) {
        hr = E_INVALIDARG;
    } else if (t_apartment.count == 0) {
        hr = CO_E_NOTINITIALIZED;
    } else if (pUnkOuter != nullptr) {
        hr = CLASS_E_NOAGGREGATION;
    } else if (rclsid == CLSID_ShellLink) {
        // The failure switch for the programs' shortcut error paths.
        hr = compat::machine_ini()->integer("shell", "shelllink_fail", 0) != 0
                 ? E_FAIL
                 : compat::com::create_shell_link(riid, ppv);
    } else if (rclsid == CLSID_Shell) {
        hr = compat::com::create_shell_dispatch(riid, ppv);
    } else {
        hr = REGDB_E_CLASSNOTREG;
    }
    // Every call is recorded, failures included, with the class id and the HRESULT as eight hex
    // digits.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    compat::record(compat::Log::calls, "CoCreateInstance", {compat::guid_text(rclsid), code});
    return hr;
}

// A zero-byte request still asks for one byte, so a successful call gives a non-null block that
// CoTaskMemFree accepts; the realloc below does the same rather than freeing.
LPVOID CoTaskMemAlloc(SIZE_T cb) {
    return std::malloc(cb == 0 ? 1 : cb);
}

LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
    return std::realloc(pv, cb == 0 ? 1 : cb);
}

void CoTaskMemFree(LPVOID pv) {
    std::free(pv);
}

// Returns null, which means the block was freed.
HLOCAL LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}

BSTR SysAllocStringLen(const OLECHAR *strIn, UINT ui) {
    // A 32-bit byte count sits in front of the text, a NUL after it.
    if (ui > 0x3FFFFFF0u) {
        return nullptr;
    }
    // Example: ui = 3 gives 12 bytes: the count 6, three characters and a NUL. The returned
    // pointer is block + 4.
    auto *block = static_cast<uint8_t *>(std::malloc(4 + (size_t{ui} + 1) * 2));
    if (block == nullptr) {
        return nullptr;
    }
    uint32_t bytes = ui * 2;
    std::memcpy(block, &bytes, 4);
    auto *text = reinterpret_cast<OLECHAR *>(block + 4);
    if (strIn != nullptr) {
        std::memcpy(text, strIn, bytes);
    } else {
        // A null source gives ui zero characters.
        std::memset(text, 0, bytes);
    }
    text[ui] = 0;
    return text;
}

BSTR SysAllocString(const OLECHAR *psz) {
    if (psz == nullptr) {
        return nullptr;
    }
    return SysAllocStringLen(psz, static_cast<UINT>(compat::u16nlen(psz, 0x3FFFFFF0u)));
}

void SysFreeString(BSTR bstrString) {
    if (bstrString != nullptr) {
        // Steps back over the count to the block that malloc returned, so it only takes strings
        // from this allocator.
        std::free(reinterpret_cast<uint8_t *>(bstrString) - 4);
    }
}

UINT SysStringLen(BSTR pbstr) {
    if (pbstr == nullptr) {
        return 0;
    }
    uint32_t bytes;
    // The length comes from the prefix, not a NUL scan, so embedded NULs count: a 3-character
    // string holds 6 and gives 3.
    std::memcpy(&bytes, reinterpret_cast<uint8_t *>(pbstr) - 4, 4);
    return bytes / 2;
}

void VariantInit(VARIANT *pvarg) {
    if (pvarg != nullptr) {
        std::memset(pvarg, 0, sizeof *pvarg);
    }
}

HRESULT VariantClear(VARIANT *pvarg) {
    if (pvarg == nullptr) {
        return E_INVALIDARG;
    }
    // Only BSTR and interface values own anything; the clear then zeroes the variant, so clearing
    // it twice frees nothing twice.
    if (pvarg->vt == VT_BSTR) {
        SysFreeString(pvarg->bstrVal);
    } else if ((pvarg->vt == VT_UNKNOWN || pvarg->vt == VT_DISPATCH) && pvarg->punkVal != nullptr) {
        pvarg->punkVal->Release();
    }
    std::memset(pvarg, 0, sizeof *pvarg);
    return S_OK;
}

namespace compat {

std::string guid_text(const GUID &g) {
    char text[40];
    // 38 characters plus the NUL fit the 40-byte buffer.
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

namespace com {

BSTR make_bstr(std::u16string_view text) {
    // The length comes from the view, so the view needs no NUL of its own.
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

}  // namespace com

}  // namespace compat
