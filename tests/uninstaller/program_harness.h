// Runs the built uninstaller as a real program in a test's root.
#pragma once

#include <unistd.h>

#include <string>

#include "installed_root.h"
#include "kqwin32/processes.h"
#include "kqwin32/testing_programs.h"
#include "kqwin32/windows.h"

namespace uninstall_test {

// Starts a program of the root with the parameter text; its exit code, or
// -1 when it did not start or end in time.
inline int run_and_wait(std::u16string_view program, std::u16string_view parameters) {
    const std::u16string file(program);
    const std::u16string text(parameters);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = file.c_str();
    info.lpParameters = text.empty() ? nullptr : text.c_str();
    info.nShow = SW_SHOW;
    if (!ShellExecuteExW(&info) || info.hProcess == nullptr) {
        return -1;
    }
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(info.hProcess, compat::testing::kMustFinishWaitMs) == WAIT_OBJECT_0) {
        GetExitCodeProcess(info.hProcess, &code);
    }
    CloseHandle(info.hProcess);
    return static_cast<int>(code);
}

// Waits (bounded) until no process of the root but this one is left,
// leaving out those named keep.
inline bool wait_until_alone(const compat::testing::ScopedMachineRoot &root,
                             std::u16string_view keep = u"") {
    return compat::testing::wait_until(
        [&] {
            for (const compat::RootProcess &p : compat::processes_in_root(root.path())) {
                if (p.pid != getpid() &&
                    (keep.empty() || !compat::equal_without_case(p.name, keep))) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(60));
}

inline const std::u16string kTempCopy =
    u"C:\\Users\\test\\AppData\\Local\\Temp\\KQVelmoraUninstall\\" +
    compat::to_utf16(kClientVersion);

}  // namespace uninstall_test
