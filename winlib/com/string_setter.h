#pragma once

#include <cstdint>
#include <string>

#include "com/com_types.h"
#include "com/unknown_base.h"

// {83A323B1-3B99-496F-91BE-5786FC213443}
inline constexpr IID IID_IStringSetter = {
    0x83A323B1, 0x3B99, 0x496F, {0x91, 0xBE, 0x57, 0x86, 0xFC, 0x21, 0x34, 0x43}};

// Hands a string across a module boundary: the answering side copies its
// bytes into the receiver's string, so neither frees the other's memory.
struct IStringSetter : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetString(uint32_t length, const char *bytes) = 0;

  protected:
    ~IStringSetter() = default;
};

// Points at one of the receiver's own strings (not owned).
class CStringSetter : public IStringSetter, public CUnknownSingleThread {
  public:
    explicit CStringSetter(std::string *target)
        : CUnknownSingleThread("CStringSetter"), m_target(target) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return InternalAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return InternalRelease(); }
    HRESULT STDMETHODCALLTYPE SetString(uint32_t length, const char *bytes) override;

  private:
    std::string *m_target;
};
