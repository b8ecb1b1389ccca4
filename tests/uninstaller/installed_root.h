// What an install leaves on a machine, laid out in a test's root as the
// installer's tables say: the install folder's files, Profiles\config.ini,
// the Uninstall key, the Run value and the other registry rows, the links
// and pins. Whole uninstalls start from a real install (the packed
// installer program); this layout stays for the worker, object and
// start-up cases, which need what a real install cannot give: a client
// that stays, a chosen version and finish time, the Quick Launch link and
// Start-menu pin, the engine libraries left out or as placeholders, and
// rows changed per case; and an install takes seconds per case.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kqwin32/testing.h"

namespace uninstall_test {

inline constexpr char16_t kInstallDir[] = u"C:\\Program Files\\kqvelmora";
inline constexpr char kClientVersion[] = "2.6.0.18";
inline constexpr char kFinishTime[] = "1765000000";

struct InstallOptions {
    // The program installed as uninstall.exe; "" leaves a small placeholder.
    std::string uninstaller;
    // The UI engine's real libraries in Program (for a copy that runs).
    bool engine = false;
};

// A Windows path's host path in the current root (throws when outside).
std::string host_path(std::u16string_view win_path);
// Writes a file at a Windows path, folders made.
void write_win_file(std::u16string_view win_path, std::string_view content);
bool win_exists(std::u16string_view win_path);
// A standard folder of the current root (SHGetFolderPathW).
std::u16string standard_folder(int csidl);
// The link the installer writes (compat's .lnk text) at a Windows path.
void write_link(std::u16string_view link, std::u16string_view target);

// Runs the build's resource tool (kqres) with the arguments; throws on failure.
void run_kqres(const std::vector<std::string> &arguments);

void make_installed_root(const compat::testing::ScopedMachineRoot &root,
                         const InstallOptions &options);

// Starts install\Program\KQVelmora.exe (it stays until killed).
bool start_client();
// Pids of the root's processes named name (without case).
std::vector<int> processes_named(const compat::testing::ScopedMachineRoot &root,
                                 std::u16string_view name);

// What a root holds, for before/after comparisons: files and folders
// (relative host paths, "/" after a folder) without compat's own records,
// and the registry as text lines.
struct RootSnapshot {
    std::set<std::string> entries;
    std::set<std::string> registry;
};
RootSnapshot snapshot(const compat::testing::ScopedMachineRoot &root);

}  // namespace uninstall_test
