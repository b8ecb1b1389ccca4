// Modules: the system's loader.
#include "kqwin32/modules.h"

#include "system.h"

using namespace kqsys;

namespace {

// Converts a program module handle to the system's type for the calls below.
sys::HMODULE hm(HMODULE module) {
    return cast<sys::HMODULE>(module);
}

}  // namespace

// Returns null on failure, with the reason in GetLastError.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    return cast<HMODULE>(sys::LoadLibraryW(w(lpLibFileName)));
}
HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
    return cast<HMODULE>(sys::LoadLibraryA(lpLibFileName));
}
BOOL FreeLibrary(HMODULE hLibModule) {
    return sys::FreeLibrary(hm(hLibModule));
}
// lpProcName may carry an ordinal in its low word instead of a name; it is passed on unchanged.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    return fn<FARPROC>(sys::GetProcAddress(hm(hModule), lpProcName));
}
// A null name gives the handle of the running executable, without raising any load count.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
    return cast<HMODULE>(sys::GetModuleHandleW(w(lpModuleName)));
}
// Unless dwFlags ask otherwise, the module's reference count is raised, so the handle needs a
// matching FreeLibrary.
BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE *phModule) {
    return sys::GetModuleHandleExW(dwFlags, w(lpModuleName), cast<sys::HMODULE *>(phModule));
}
// When the name does not fit, the result equals nSize and the text is truncated.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    return sys::GetModuleFileNameW(hm(hModule), w(lpFilename), nSize);
}
