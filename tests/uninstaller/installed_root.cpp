/*
 * Builds, inside a test's machine root, the files, links and registry rows an install leaves, and
 * adds helpers to start the installed client, find the root's processes and snapshot a root.
 * Windows paths are turned into host paths through compat::win32_to_host, so every file write
 * lands inside the current root. make_installed_root writes the install folder first, then the
 * links, then the registry values, using the Win32-style calls from kqwin32. run_kqres spawns the
 * resource tool that stamps the client stub's version. snapshot keeps a root's drives tree and
 * registry dump as sets, so before/after comparisons do not depend on order.
 */
#include "installed_root.h"

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <stdexcept>

#include "kqwin32/registry_dump.h"
#include "kqwin32/testing_programs.h"
#include "kqwin32/windows.h"

// posix_spawn passes this process's environment, so kqres runs with the test's variables.
extern char **environ;

namespace uninstall_test {

namespace fs = std::filesystem;
using compat::testing::install_program;
using compat::testing::install_stub;

namespace {

void set_dword(HKEY root, const char16_t *key, const std::u16string &name, DWORD value) {
    SHSetValueW(root, key, name.c_str(), REG_DWORD, &value, sizeof value);
}

// The REG_SZ size counts the terminating null, in bytes: "VelmoraCustom" is 13 units, so (13 + 1)
// * 2 = 28.
void set_text(HKEY root, const char16_t *key, const char16_t *name, const std::u16string &value) {
    SHSetValueW(root, key, name, REG_SZ, value.c_str(),
                static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

}  // namespace

// Throws when the spawn fails or when kqres ends other than by exiting with status 0.
void run_kqres(const std::vector<std::string> &arguments) {
    std::vector<char *> argv;
    std::string program = KQ_KQRES_PROGRAM;
    argv.push_back(program.data());
    // argv needs char*, so the arguments are copied into strings that outlive the spawn call.
    // argv[0] is the program path, and a nullptr ends the list.
    std::vector<std::string> copy = arguments;
    for (std::string &a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("kqres did not start");
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("kqres failed");
    }
}

// win32_to_host yields nothing for a path that maps outside the current root.
std::string host_path(std::u16string_view win_path) {
    auto host = compat::win32_to_host(win_path);
    if (!host) {
        throw std::runtime_error("path outside the root");
    }
    return *host;
}

void write_win_file(std::u16string_view win_path, std::string_view content) {
    std::string host = host_path(win_path);
    fs::create_directories(fs::path(host).parent_path());
    compat::testing::write_file(host, content);
}

bool win_exists(std::u16string_view win_path) {
    return GetFileAttributesW(std::u16string(win_path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::u16string standard_folder(int csidl) {
    char16_t folder[MAX_PATH] = {};
    // The zeroed buffer gives an empty string if the call writes nothing.
    SHGetFolderPathW(nullptr, csidl, nullptr, 0, folder);
    return folder;
}

void write_link(std::u16string_view link, std::u16string_view target) {
    compat::ShellLinkData data;
    data.path = target;
    write_win_file(link, compat::format_shell_link(data));
}

// root is not used here; every path goes through the current root's path mapping.
void make_installed_root(const compat::testing::ScopedMachineRoot &root,
                         const InstallOptions &options) {
    const std::u16string install = kInstallDir;
    const std::u16string program = install + u"\\Program\\";

    // Writes the uninstaller, the Program files, the client stub and its version, the skins and
    // the config, then the links, then the registry values.
    if (options.uninstaller.empty()) {
        write_win_file(install + u"\\uninstall.exe", "placeholder");
    } else {
        install_program(options.uninstaller, install + u"\\uninstall.exe");
    }
    // The installer's copy rows, then the product payload's Program files.
    for (const char16_t *name :
         {u"atl90.dll", u"libexpat.dll", u"libpng13.dll", u"Microsoft.VC90.ATL.manifest",
          u"Microsoft.VC90.CRT.manifest", u"minizip.dll", u"msvcp90.dll", u"msvcr90.dll",
          u"RADE.dll", u"zlib1.dll", u"KQUpdate.exe", u"KQBugReport.exe", u"ZEDudUdadaza.dll"}) {
        write_win_file(program + name, "placeholder");
    }
    install_program(KQ_MINI_UNZIP_DLL, program + u"mini_unzip_dll.dll");
    for (const char16_t *name :
         {u"DARAVI.dll", u"ROZivodid.dll", u"ZUVudUzavaru.dll", u"DIDI.dll"}) {
        // With engine set, the four libraries are the real ones from KQUI_ENGINE_DIR, looked up by
        // their UTF-8 names; otherwise they are placeholders.
        if (options.engine) {
            install_program(std::string(KQUI_ENGINE_DIR) + "/" + compat::to_utf8(name),
                            program + name);
        } else {
            write_win_file(program + name, "placeholder");
        }
    }
    install_stub(program + u"QuillonFW.exe");
    // install_stub returns the stub's host path, which kqres then stamps with kClientVersion.
    std::string client = install_stub(program + u"KQVelmora.exe", "[stub]\nstay = 1\n");
    run_kqres({"version", client, kClientVersion});
    write_win_file(install + u"\\Skp\\BasicControls.skp", "-- skin\n");
    write_win_file(install + u"\\SKP\\MarvaneOrvant.skp", "-- skin\n");
    // Written with CRLF line ends, with FinishTime taken from kFinishTime.
    write_win_file(install + u"\\Profiles\\config.ini",
                   std::string("[SetUp]\r\nFinishTime=") + kFinishTime + "\r\n");

    // Links: the shortcut rows, the quick-launch link and the two pins.
    const std::u16string client_path = program + u"KQVelmora.exe";
    // Every link targets the client except the menu's uninstall link.
    write_link(standard_folder(CSIDL_DESKTOPDIRECTORY) + u"\\VelmoraCustom.lnk", client_path);
    const std::u16string menu = standard_folder(CSIDL_PROGRAMS) + u"\\VelmoraCustom\\";
    write_link(menu + u"启动VelmoraCustom.lnk", client_path);
    write_link(menu + u"卸载VelmoraCustom.lnk", install + u"\\uninstall.exe");
    const std::u16string quick =
        standard_folder(CSIDL_APPDATA) + u"\\Microsoft\\Internet Explorer\\Quick Launch";
    write_link(quick + u"\\VelmoraCustom.lnk", client_path);
    write_link(quick + u"\\User Pinned\\TaskBar\\VelmoraCustom.lnk", client_path);
    write_link(quick + u"\\User Pinned\\StartMenu\\VelmoraCustom.lnk", client_path);

    // The registry rows.
    const char16_t *uninstall_key =
        u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelmoraCustom";
    const std::u16string version = compat::to_utf16(kClientVersion);
    set_text(HKEY_LOCAL_MACHINE, uninstall_key, u"DisplayName", u"VelmoraCustom");
    set_text(HKEY_LOCAL_MACHINE, uninstall_key, u"DisplayVersion", version);
    set_text(HKEY_LOCAL_MACHINE, uninstall_key, u"InstallPath", install);
    set_text(HKEY_LOCAL_MACHINE, uninstall_key, u"UninstallString", install + u"\\uninstall.exe");
    set_text(HKEY_LOCAL_MACHINE, uninstall_key, u"QuietUninstallString",
             install + u"\\uninstall.exe /S");
    set_dword(HKEY_LOCAL_MACHINE, uninstall_key, u"NoModify", 1);
    // The value name here is the uninstall.exe path itself.
    set_dword(HKEY_CURRENT_USER,
              u"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Compatibility "
              u"Assistant\\Persisted",
              install + u"\\uninstall.exe", 1);
    set_dword(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power",
              u"AwayModeEnabled", 1);
    // The Run value is the quoted client path followed by -StartType:AutoRun.
    set_text(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", u"KQVelmora",
             u"\"" + client_path + u"\" -StartType:AutoRun");
    (void)root;
}

// Returns false when ShellExecuteExW fails or gives no process handle. The handle is closed at
// once, so nothing waits on the client.
bool start_client() {
    const std::u16string client = std::u16string(kInstallDir) + u"\\Program\\KQVelmora.exe";
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = client.c_str();
    info.lpParameters = u"-startfrom:install";
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info) || info.hProcess == nullptr) {
        return false;
    }
    CloseHandle(info.hProcess);
    return true;
}

std::vector<int> processes_named(const compat::testing::ScopedMachineRoot &root,
                                 std::u16string_view name) {
    std::vector<int> pids;
    for (const compat::RootProcess &p : compat::processes_in_root(root.path())) {
        // Names are matched without regard to case.
        if (compat::equal_without_case(p.name, name)) {
            pids.push_back(p.pid);
        }
    }
    return pids;
}

RootSnapshot snapshot(const compat::testing::ScopedMachineRoot &root) {
    RootSnapshot s;
    const fs::path base = root.path();
    // Walks the root on the host and keeps only entries under drives/, with a trailing / on
    // folders. Other top-level entries are skipped without descending into them.
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
         ++it) {
        std::string relative = fs::relative(it->path(), base).generic_string();
        if (relative == "drives") {
            continue;
        }
        // rfind at position 0 acts as a starts-with test.
        if (relative.rfind("drives/", 0) != 0) {
            it.disable_recursion_pending();  // compat's own records and objects
            continue;
        }
        s.entries.insert(relative + (it->is_directory() ? "/" : ""));
    }
    for (const auto &row : compat::testing::registry_dump(root.path())) {
        // Each registry row is rendered on its own, so it becomes one set member and order drops
        // out of comparisons.
        s.registry.insert(compat::testing::registry_dump_text({row}));
    }
    return s;
}

}  // namespace uninstall_test
