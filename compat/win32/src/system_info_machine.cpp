// The OS version, the computer's name, the screen and the cursor.
#include <cstring>

#include "kqwin32/errors.h"
#include "kqwin32/machine.h"
#include "kqwin32/record.h"
#include "kqwin32/system_info.h"
#include "kqwin32/text.h"

namespace {

// Fills the fields shared by the W and A records; false (122) for a size
// that is neither the basic nor the EX record's.
template <class Basic, class Ex>
bool fill_version(Basic *info) {
    if (info == nullptr ||
        (info->dwOSVersionInfoSize != sizeof(Basic) && info->dwOSVersionInfoSize != sizeof(Ex))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    compat::OsVersion v = compat::os_version();
    info->dwMajorVersion = v.major;
    info->dwMinorVersion = v.minor;
    info->dwBuildNumber = v.build;
    info->dwPlatformId = v.platform_id;
    std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    if (info->dwOSVersionInfoSize == sizeof(Ex)) {
        auto *ex = static_cast<Ex *>(info);
        ex->wServicePackMajor = 0;
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = 0;
        ex->wProductType = 1;  // a workstation
        ex->wReserved = 0;
    }
    return true;
}

}  // namespace

BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
    return fill_version<OSVERSIONINFOW, OSVERSIONINFOEXW>(lpVersionInformation) ? TRUE : FALSE;
}

BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
    return fill_version<OSVERSIONINFOA, OSVERSIONINFOEXA>(lpVersionInformation) ? TRUE : FALSE;
}

BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize) {
    if (nSize == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string name = compat::computer_name();
    if (lpBuffer == nullptr || *nSize <= name.size()) {
        *nSize = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    std::memcpy(lpBuffer, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    *nSize = static_cast<DWORD>(name.size());
    return TRUE;
}

int GetSystemMetrics(int nIndex) {
    int value = 0;
    if (nIndex == SM_CXSCREEN) {
        value = static_cast<int>(compat::machine_ini()->integer("screen", "width", 1366));
    } else if (nIndex == SM_CYSCREEN) {
        value = static_cast<int>(compat::machine_ini()->integer("screen", "height", 768));
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
    }
    compat::record(compat::Log::ui, "GetSystemMetrics",
                   {std::to_string(nIndex), std::to_string(value)});
    return value;
}

BOOL GetCursorPos(LPPOINT lpPoint) {
    if (lpPoint == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    lpPoint->x = static_cast<LONG>(compat::machine_ini()->integer("cursor", "x", 0));
    lpPoint->y = static_cast<LONG>(compat::machine_ini()->integer("cursor", "y", 0));
    compat::record(compat::Log::ui, "GetCursorPos",
                   {std::to_string(lpPoint->x), std::to_string(lpPoint->y)});
    return TRUE;
}
