// The taskbar pin verbs: a pin is a copy of the link in the user's
// "User Pinned\TaskBar" folder. Windows 7 (6.1) brought them.
#include <sys/stat.h>

#include <cstdio>

#include "kqwin32/errors.h"
#include "kqwin32/files.h"
#include "kqwin32/folders.h"
#include "kqwin32/machine.h"
#include "kqwin32/paths.h"
#include "kqwin32/record.h"
#include "kqwin32/shell.h"

namespace compat {

namespace {

// Pins or unpins a link on the taskbar by copying it into, or deleting it from, the TaskBar pin
// folder under the roaming folder, keeping the link's file name. Every outcome goes through
// finish, which records the verb, link, target and result and then returns that result. The result
// is kDone on success, kNoAssociation before version 6.1, or a Win32 error code.
constexpr INT_PTR kDone = 42;
constexpr INT_PTR kNoAssociation = 31;
constexpr std::u16string_view kTaskbarPins =
    u"\\Microsoft\\Internet Explorer\\Quick Launch\\User Pinned\\TaskBar";

bool has_pin_verbs() {
    OsVersion v = os_version();
    // Version 6.0 gives false, while 6.1 and 10.0 give true.
    return v.major > 6 || (v.major == 6 && v.minor >= 1);
}

INT_PTR run(std::string_view verb, LPCWSTR link, bool pin) {
    auto finish = [&](INT_PTR result, const std::u16string &where) {
        record(Log::calls, verb,
               {field(link != nullptr ? link : u""), field(where), std::to_string(result)});
        return result;
    };
    if (!has_pin_verbs()) {
        return finish(kNoAssociation, u"");
    }
    auto path = link != nullptr ? resolve_path(link) : std::nullopt;
    struct stat st;
    if (!path || ::stat(path->host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return finish(ERROR_FILE_NOT_FOUND, u"");
    }
    auto roaming = roaming_folder();
    if (!roaming) {
        return finish(ERROR_PATH_NOT_FOUND, u"");
    }
    std::u16string folder = *roaming + std::u16string(kTaskbarPins);
    std::u16string target = folder + u"\\" + std::u16string(path->leaf());
    if (pin) {
        // A folder that already exists is reported as ERROR_ALREADY_EXISTS and treated as success.
        int made = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
        if ((made != 0 && made != static_cast<int>(ERROR_ALREADY_EXISTS)) ||
            !CopyFileW(path->win.c_str(), target.c_str(), FALSE)) {
            // Uses the directory's result when creating the directory failed, and otherwise the
            // copy's last error. CopyFileW is told to overwrite an existing pin.
            DWORD err = made != 0 && made != static_cast<int>(ERROR_ALREADY_EXISTS)
                            ? static_cast<DWORD>(made)
                            : GetLastError();
            return finish(static_cast<INT_PTR>(err), target);
        }
    } else if (!DeleteFileW(target.c_str())) {
        DWORD err = GetLastError();
        // Nothing pinned under that name: nothing to undo.
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
            return finish(static_cast<INT_PTR>(err), target);
        }
    }
    return finish(kDone, target);
}

}  // namespace

INT_PTR shell_taskbar_pin(LPCWSTR link) {
    return run("taskbarpin", link, true);
}

INT_PTR shell_taskbar_unpin(LPCWSTR link) {
    return run("taskbarunpin", link, false);
}

}  // namespace compat
