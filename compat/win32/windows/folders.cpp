// Standard folders and task memory: the shell's and COM's own.
#include "kqwin32/com.h"
#include "kqwin32/folders.h"

#include "system.h"

using namespace kqsys;

// SHGetKnownFolderPath below dereferences the folder ID as a sys::GUID, which needs matching
// layouts.
KQ_SAME_LAYOUT(GUID, sys::GUID);

// pszPath must hold at least MAX_PATH characters.
HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath) {
    return sys::SHGetFolderPathW(cast<sys::HWND>(hwnd), csidl, h(hToken), dwFlags, w(pszPath));
}
BOOL SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate) {
    return sys::SHGetSpecialFolderPathW(cast<sys::HWND>(hwnd), w(pszPath), csidl, fCreate);
}
// Looked up at run time: shell32 lacks it before Windows Vista.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD dwFlags, HANDLE hToken, PWSTR *ppszPath) {
    using Call = sys::HRESULT(WINAPI *)(const sys::GUID &, sys::DWORD, sys::HANDLE, sys::PWSTR *);
    // GetModuleHandleW reuses a shell32 that is already loaded; LoadLibraryW runs only when it is
    // not, and the module stays loaded for later calls.
    sys::HMODULE shell = sys::GetModuleHandleW(L"shell32.dll");
    if (!shell) {
        shell = sys::LoadLibraryW(L"shell32.dll");
    }
    auto call = shell ? fn<Call>(sys::GetProcAddress(shell, "SHGetKnownFolderPath")) : nullptr;
    // Either a missing module or a missing export gives E_NOTIMPL without touching ppszPath.
    if (!call) {
        return E_NOTIMPL;
    }
    // The path written to *ppszPath is allocated by the system and released with CoTaskMemFree
    // below.
    return call(*cast<const sys::GUID *>(&rfid), dwFlags, h(hToken), cast<sys::PWSTR *>(ppszPath));
}
// The result counts characters without the terminator; when the buffer is too small it is the size
// needed instead.
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
    return sys::GetTempPathW(nBufferLength, w(lpBuffer));
}
DWORD GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    return sys::GetWindowsDirectoryW(w(lpBuffer), uSize);
}
DWORD GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    return sys::GetSystemDirectoryW(w(lpBuffer), uSize);
}
void CoTaskMemFree(LPVOID pv) {
    sys::CoTaskMemFree(pv);
}
