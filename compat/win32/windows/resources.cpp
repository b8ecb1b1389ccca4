// Version resources: the system's version library.
#include "kqwin32/resources.h"

#include "system.h"

using namespace kqsys;

// VerQueryValueW with the root block "\\" yields a pointer to a VS_FIXEDFILEINFO that programs
// read through the compat type.
KQ_SAME_LAYOUT(VS_FIXEDFILEINFO, sys::VS_FIXEDFILEINFO);

// The size returned is the buffer to allocate for GetFileVersionInfoW; zero means no version
// resource.
DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
    return sys::GetFileVersionInfoSizeW(w(lptstrFilename), d(lpdwHandle));
}
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData) {
    return sys::GetFileVersionInfoW(w(lptstrFilename), dwHandle, dwLen, lpData);
}
// *lplpBuffer points inside pBlock, so it stays valid only while that block is kept.
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID *lplpBuffer, PUINT puLen) {
    return sys::VerQueryValueW(pBlock, w(lpSubBlock), lplpBuffer, puLen);
}
