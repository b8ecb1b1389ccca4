// Version resources: the system's version library.
#include "kqwin32/resources.h"

#include "system.h"

using namespace kqsys;

KQ_SAME_LAYOUT(VS_FIXEDFILEINFO, sys::VS_FIXEDFILEINFO);

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
    return sys::GetFileVersionInfoSizeW(w(lptstrFilename), d(lpdwHandle));
}
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData) {
    return sys::GetFileVersionInfoW(w(lptstrFilename), dwHandle, dwLen, lpData);
}
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID *lplpBuffer, PUINT puLen) {
    return sys::VerQueryValueW(pBlock, w(lpSubBlock), lplpBuffer, puLen);
}

// Resources of loaded modules: the system's loader.
namespace {

sys::HMODULE hm(HMODULE module) {
    return cast<sys::HMODULE>(module);
}

struct EnumNames {
    ENUMRESNAMEPROCW callback;
    LONG_PTR parameter;
};

// The system calls back with __stdcall; the programs' callback is a plain function.
sys::BOOL CALLBACK enum_name(sys::HMODULE module, sys::LPCWSTR type, sys::LPWSTR name,
                             sys::LONG_PTR parameter) {
    auto *call = reinterpret_cast<EnumNames *>(parameter);
    return call->callback(cast<HMODULE>(module), u(type), u(name), call->parameter);
}

}  // namespace

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    return cast<HRSRC>(sys::FindResourceW(hm(hModule), w(lpName), w(lpType)));
}
HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage) {
    return cast<HRSRC>(sys::FindResourceExW(hm(hModule), w(lpType), w(lpName), wLanguage));
}
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo) {
    return cast<HGLOBAL>(sys::LoadResource(hm(hModule), cast<sys::HRSRC>(hResInfo)));
}
LPVOID LockResource(HGLOBAL hResData) {
    return sys::LockResource(cast<sys::HGLOBAL>(hResData));
}
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo) {
    return sys::SizeofResource(hm(hModule), cast<sys::HRSRC>(hResInfo));
}
BOOL EnumResourceNamesW(HMODULE hModule, LPCWSTR lpType, ENUMRESNAMEPROCW lpEnumFunc,
                        LONG_PTR lParam) {
    EnumNames call{lpEnumFunc, lParam};
    return sys::EnumResourceNamesW(hm(hModule), w(lpType), enum_name,
                                   reinterpret_cast<sys::LONG_PTR>(&call));
}
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    return sys::LoadStringW(cast<sys::HINSTANCE>(hInstance), uID, w(lpBuffer), cchBufferMax);
}
HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName) {
    return cast<HICON>(sys::LoadIconW(cast<sys::HINSTANCE>(hInstance), w(lpIconName)));
}
BOOL DestroyIcon(HICON hIcon) {
    return sys::DestroyIcon(cast<sys::HICON>(hIcon));
}
