#pragma once

#include <cstdint>
#include <string>

#include "com/com_types.h"

namespace kq {

// The software exception code of the helper library's diagnostics.
inline constexpr uint32_t diagnostic_exception_code = 0xE0008001;

// Receives a diagnostic that cannot be continued from. The default writes
// the text to stderr and aborts; tests put their own in place.
using raise_hook = void (*)(uint32_t code, const std::string &text);
raise_hook set_raise_hook(raise_hook hook);
void raise_diagnostic(const std::string &text);

}  // namespace kq

// The reference count of an object used from one thread only. The count
// starts at 1, and the Release that finds 1 destroys the object, so an
// object destroyed any other way (count not 1) raises a diagnostic. No
// program here has an ATL module object, so no module lock is taken.
class CUnknownSingleThread {
  public:
    explicit CUnknownSingleThread(const char *name) : m_name(name) {}
    CUnknownSingleThread(const CUnknownSingleThread &) = delete;
    CUnknownSingleThread &operator=(const CUnknownSingleThread &) = delete;
    virtual ~CUnknownSingleThread();

  protected:
    ULONG InternalAddRef() { return static_cast<ULONG>(++m_dwRef); }
    ULONG InternalRelease();

  private:
    std::string m_name;
    int32_t m_dwRef = 1;
};
