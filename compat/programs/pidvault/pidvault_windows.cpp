// The peer-id library's settings on Windows: pidvault.ini beside the DLL;
// the computer's name from the system.
#include "kqwin32/windows.h"
#include "pidvault_platform.h"

namespace {

std::u16string settings_file() {
    HMODULE self = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&pidvault_setting), &self);
    std::u16string path(MAX_PATH, u'\0');
    path.resize(GetModuleFileNameW(self, path.data(), MAX_PATH));
    size_t slash = path.rfind(u'\\');
    return (slash == std::u16string::npos ? u"" : path.substr(0, slash + 1)) + u"pidvault.ini";
}

}  // namespace

int64_t pidvault_setting(const char *key, int64_t fallback) {
    std::u16string name = compat::to_utf16(key);
    // INT_MIN marks "missing", so the fallback may be any 64-bit value.
    constexpr INT kMissing = INT32_MIN;
    INT value = static_cast<INT>(
        GetPrivateProfileIntW(u"pidvault", name.c_str(), kMissing, settings_file().c_str()));
    return value == kMissing ? fallback : value;
}

std::u16string pidvault_computer_name() {
    WCHAR name[MAX_PATH];
    DWORD size = MAX_PATH;
    return GetComputerNameW(name, &size) ? std::u16string(name, size) : std::u16string();
}
