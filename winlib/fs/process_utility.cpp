/*
 * Takes a Toolhelp snapshot of the running processes and compares each executable name with the
 * given one, stopping at the first match.
 */
#include "fs/process_utility.h"

#include "kqwin32/windows.h"

namespace kq {

bool is_process_exist(const char16_t *name) {
    if (name == nullptr || name[0] == 0) {
        return false;
    }
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return false;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    // The loop stops as soon as a match is found or the list runs out. The snapshot is closed on
    // both paths.
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
         more = Process32NextW(snapshot, &entry)) {
        found = compat::equal_without_case(entry.szExeFile, name);
    }
    CloseHandle(snapshot);
    return found;
}

}  // namespace kq
