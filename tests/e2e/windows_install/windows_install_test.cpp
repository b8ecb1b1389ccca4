// The installer file the setup target builds, run on Windows (under Wine)
// in a fresh prefix: a silent install compared row by row with the install
// tables, the installed uninstaller run as its Uninstall key says, and
// damaged payloads and registry values of the wrong type. Everything is read
// back through the system's own registry, files, shell and processes.
#include <gtest/gtest.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <windows.h>

#include <ctime>
#include <cwchar>

#include "table_rows.h"
#include "windows_system.h"

namespace {

using namespace win_system;
using std::chrono::seconds;

// The installer program's file version: the install writes it as
// DisplayVersion and names its work folder after it.
const std::wstring kSetupVersion = L"1.0.0.12";
const std::wstring kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelmoraCustom";
const std::wstring kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::wstring kPersistedKey =
    L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Compatibility "
    L"Assistant\\Persisted";
const std::wstring kPowerKey = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power";
constexpr WORD kChinese = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);

// This prefix's folders, as the system names them.
struct Folders {
    std::wstring install = folder(CSIDL_PROGRAM_FILES) + L"\\kqvelmora";
    std::wstring desktop = folder(CSIDL_DESKTOPDIRECTORY);
    std::wstring programs = folder(CSIDL_PROGRAMS);
    std::wstring setup = folder(CSIDL_PROFILE) + L"\\Downloads\\KQVelmoraSetup.exe";
    std::wstring work = temp_folder() + L"kqvelmoraInstall" + kSetupVersion;
    std::wstring dist = from_linux(KQ_DIST_DIR);
};

// The tables' variables as this machine should see them; an unknown one
// fails the test.
std::wstring expand(const std::u16string &row) {
    const Folders f;
    const std::map<std::wstring, std::wstring> variables = {
        {L"KQInstall", f.install},
        {L"Desktop", f.desktop},
        {L"SMPrograms", f.programs},
        {L"QuickLaunch", folder(CSIDL_APPDATA) + L"\\Microsoft\\Internet Explorer\\Quick Launch"},
        {L"PacketVersion", kSetupVersion},
        {L"STR_ORVANTMINES", L"VelmoraCustom"},
        {L"STR_STARTUP_ORVANTMINES", L"启动VelmoraCustom"},
        {L"STR_UNINSTALL_ORVANTMINES", L"卸载VelmoraCustom"},
    };
    std::wstring text = wide(row);
    for (size_t at = text.find(L"${"); at != std::wstring::npos; at = text.find(L"${", at)) {
        const size_t end = text.find(L'}', at);
        const std::wstring name = text.substr(at + 2, end - at - 2);
        auto found = variables.find(name);
        if (found == variables.end()) {
            ADD_FAILURE() << "unknown variable " << utf8(name);
            return text;
        }
        text.replace(at, end - at + 1, found->second);
        at += found->second.size();
    }
    return text;
}

// The relative path of a table path below a folder variable, lower-case.
std::wstring below(const std::u16string &row, const std::u16string &variable) {
    const std::wstring text = wide(row);
    const std::wstring prefix = L"${" + wide(variable) + L"}\\";
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << utf8(text);
    return lower(text.substr(prefix.size()));
}

// The installed files and folders as the payloads make them: relative path ->
// the file of the staged payload it must equal (empty for a folder).
std::map<std::wstring, std::wstring> expected_install_tree() {
    const Folders f;
    const std::wstring product = f.dist + L"\\payloads\\product\\";
    const std::wstring engine = f.dist + L"\\payloads\\engine\\";
    std::map<std::wstring, std::wstring> out;
    for (const std::wstring &entry : tree(product)) {
        out[entry] = entry.back() == L'\\' ? L"" : product + entry;
    }
    for (const table_rows::Copy &row : table_rows::install_copies()) {
        out[below(row.target, u"KQInstall")] = engine + below(row.source, u"KQWork");
    }
    out[L"profiles\\"] = L"";
    out[L"profiles\\config.ini"] = L"";  // checked by its FinishTime
    return out;
}

// A registry row as value() shows it.
std::wstring shown(const table_rows::Value &row) {
    if (row.type == 4) {
        return L"REG_DWORD:" + std::to_wstring(row.dword);
    }
    return L"REG_SZ:" + expand(row.data);
}

// The registry the tables and the programs' start-ups touch: every value of
// these keys, as "root\key\name" -> value().
std::map<std::wstring, std::wstring> watched_values() {
    const std::vector<std::pair<HKEY, std::wstring>> keys = {
        {HKEY_LOCAL_MACHINE, kUninstallKey}, {HKEY_CURRENT_USER, kRunKey},
        {HKEY_LOCAL_MACHINE, kRunKey},       {HKEY_CURRENT_USER, kPersistedKey},
        {HKEY_LOCAL_MACHINE, kPowerKey},
    };
    std::map<std::wstring, std::wstring> out;
    for (const auto &[root, key] : keys) {
        const std::wstring hive = root == HKEY_CURRENT_USER ? L"HKCU\\" : L"HKLM\\";
        for (const std::wstring &name : value_names(root, key).value_or(std::set<std::wstring>{})) {
            out[lower(hive + key + L"\\" + name)] = value(root, key, name).value_or(L"?");
        }
    }
    return out;
}

// The folders an install and an uninstall write into, as one tree of
// entries ("users\...", "programdata\...", "program files\...").
std::set<std::wstring> watched_files() {
    std::set<std::wstring> out;
    const std::wstring users = folder(CSIDL_PROFILE);
    const std::vector<std::pair<std::wstring, std::wstring>> roots = {
        {L"users\\", users.substr(0, users.rfind(L'\\'))},
        {L"programdata\\", folder(CSIDL_COMMON_APPDATA)},
        {L"program files\\", folder(CSIDL_PROGRAM_FILES)},
    };
    for (const auto &[tag, root] : roots) {
        for (const std::wstring &entry : tree(root)) {
            out.insert(tag + entry);
        }
    }
    return out;
}

// A leftover allowed after an uninstall: a pattern (PathMatchSpecW, lower
// case) and why it stays.
struct Leftover {
    std::wstring pattern;
    const char *reason;
};

// What is left that the before-state did not have and no leftover allows.
std::vector<std::string> unexplained(const std::set<std::wstring> &before,
                                     const std::set<std::wstring> &after,
                                     const std::vector<Leftover> &allowed,
                                     std::set<std::wstring> *used) {
    std::vector<std::string> out;
    for (const std::wstring &entry : after) {
        if (before.count(entry) != 0) {
            continue;
        }
        bool explained = false;
        for (const Leftover &leftover : allowed) {
            if (PathMatchSpecW(entry.c_str(), leftover.pattern.c_str())) {
                used->insert(leftover.pattern);
                explained = true;
                break;
            }
        }
        if (!explained) {
            out.push_back(utf8(entry));
        }
    }
    return out;
}

class WindowsInstall : public ::testing::Test {
  protected:
    // The programs start from a folder that holds none of their DLLs, as a
    // user's would (the suite's own folder holds the UI engine's).
    void SetUp() override { ASSERT_TRUE(SetCurrentDirectoryW(folder(CSIDL_PROFILE).c_str())); }

    // The installer file where a user downloads it; bytes replaced when given.
    void place_setup(const std::optional<std::string> &bytes = std::nullopt) {
        CreateDirectoryW((folder(CSIDL_PROFILE) + L"\\Downloads").c_str(), nullptr);
        const std::wstring source = folders_.dist + L"\\KQVelmoraSetup.exe";
        ASSERT_TRUE(CopyFileW(source.c_str(), folders_.setup.c_str(), FALSE)) << GetLastError();
        if (bytes) {
            ASSERT_TRUE(write_file(folders_.setup, *bytes));
        }
    }

    // Runs the placed installer file with "-silent" to its end.
    std::optional<DWORD> install_silently() {
        started_ = std::time(nullptr);
        auto code = run(L"\"" + folders_.setup + L"\" -silent", seconds(120));
        ended_ = std::time(nullptr);
        return code;
    }

    // Installs the product and ends the client the install started.
    void install_and_end_client() {
        ASSERT_NO_FATAL_FAILURE(place_setup());
        ASSERT_EQ(install_silently(), std::optional<DWORD>(0));
        std::vector<ProcessSeen> clients;
        ASSERT_TRUE(
            wait_until([&] { return !(clients = processes_named(L"kqvelmora.exe")).empty(); }));
        for (const ProcessSeen &client : clients) {
            EXPECT_TRUE(end_process(client.pid));
        }
    }

    // Runs the quiet uninstall as the Uninstall key names it, and waits for
    // every uninstaller process (the temporary copy) to end.
    void uninstall_quietly() {
        std::optional<std::wstring> quiet =
            value(HKEY_LOCAL_MACHINE, kUninstallKey, L"QuietUninstallString");
        ASSERT_TRUE(quiet.has_value());
        ASSERT_EQ(quiet->rfind(L"REG_SZ:", 0), 0u);
        // The first process copies itself away, starts the copy and ends
        // with -1.
        EXPECT_EQ(run(quiet->substr(7), seconds(60)), std::optional<DWORD>(0xFFFFFFFF));
        EXPECT_TRUE(
            wait_until([] { return processes_named(L"uninstall.exe").empty(); }, seconds(120)));
    }

    // The leftovers an uninstall of the installed product may leave.
    std::vector<Leftover> uninstall_leftovers() const {
        const std::wstring temp = lower(temp_folder());
        const std::wstring users = lower(folder(CSIDL_PROFILE));
        const std::wstring user = L"users\\" + users.substr(users.rfind(L'\\') + 1) + L"\\";
        const std::wstring temp_tag = user + lower(temp.substr(users.size() + 1));
        const std::wstring persisted = lower(L"hkcu\\" + kPersistedKey + L"\\");
        return {
            {temp_tag + L"kqvelmorainstall" + kSetupVersion + L"\\*",
             "the installer's work folder: the installer program never removes it"},
            {temp_tag + L"kqvelmorauninstall\\",
             "the parent of the uninstaller's temporary copy; only the copy's own folder goes"},
            {temp_tag + L"kqvelmorauninstall\\*",
             "the running copy and its folder: deleted at the next restart"},
            {L"programdata\\kqstandins\\*", "the stand-ins' recordings, not the product's"},
            {persisted + lower(folders_.setup),
             "the installer program's compatibility value; no table names it"},
            {persisted + lower(folders_.install) + L"\\uninstall.exe",
             "install row 14 and the first uninstaller's own value; no uninstall row removes it"},
            {persisted + L"sign.ie=0* uninstall.exe",
             "each uninstaller process's signature value; no row removes it"},
            {persisted + temp + L"kqvelmorauninstall\\*\\uninstall.exe",
             "the temporary copy's compatibility value"},
            {lower(L"hklm\\" + kPowerKey + L"\\awaymodeenabled"),
             "install row 15, a system setting; no uninstall row removes it"},
        };
    }

    Folders folders_;
    std::time_t started_ = 0;
    std::time_t ended_ = 0;
};

TEST_F(WindowsInstall, TheInstallerFileInstallsSilentlyAsItsTablesSayAndStartsTheClient) {
    ASSERT_NO_FATAL_FAILURE(place_setup());
    ASSERT_EQ(install_silently(), std::optional<DWORD>(0));

    // Files: the product payload moved in, the copy rows, the time file.
    const std::map<std::wstring, std::wstring> expected = expected_install_tree();
    std::set<std::wstring> expected_names;
    for (const auto &[name, source] : expected) {
        expected_names.insert(name);
    }
    EXPECT_EQ(tree(folders_.install), expected_names);
    for (const auto &[name, source] : expected) {
        if (!source.empty()) {
            EXPECT_EQ(read_file(folders_.install + L"\\" + name), read_file(source)) << utf8(name);
            EXPECT_TRUE(read_file(source).has_value()) << utf8(source);
        }
    }
    EXPECT_FALSE(exists(folders_.install + L"-preInstall"));
    EXPECT_TRUE(exists(folders_.work + L"\\Program\\KQVelmoraSetupUI.dll"));

    // FinishTime, seconds since 1970, within the run.
    wchar_t finish[64] = {};
    GetPrivateProfileStringW(L"SetUp", L"FinishTime", L"", finish, 64,
                             (folders_.install + L"\\Profiles\\config.ini").c_str());
    const long long finish_time = std::wcstoll(finish, nullptr, 10);
    EXPECT_GE(finish_time, static_cast<long long>(started_)) << utf8(finish);
    EXPECT_LE(finish_time, static_cast<long long>(ended_)) << utf8(finish);

    // Registry: every row of the table, with its type; the Uninstall key
    // holds those values alone.
    std::set<std::wstring> uninstall_names;
    for (const table_rows::Value &row : table_rows::install_values()) {
        const std::wstring name = expand(row.value_name);
        SCOPED_TRACE(utf8(wide(row.sub_key) + L"\\" + name));
        EXPECT_EQ(value(root_named(row.root), expand(row.sub_key), name), shown(row));
        if (wide(row.sub_key) == kUninstallKey) {
            uninstall_names.insert(lower(name));
        }
    }
    EXPECT_EQ(uninstall_names.size(), 13u);
    EXPECT_EQ(value_names(HKEY_LOCAL_MACHINE, kUninstallKey), uninstall_names);
    EXPECT_FALSE(
        value(HKEY_LOCAL_MACHINE, kUninstallKey, L"Publisher").value_or(L"").ends_with(L":"));
    // The skin's autostart and the installer program's compatibility value.
    EXPECT_EQ(
        value(HKEY_CURRENT_USER, kRunKey, L"KQVelmora"),
        L"REG_SZ:" + folders_.install + L"\\program\\kqvelmora.exe  -silent -StartType:AutoRun");
    EXPECT_EQ(value(HKEY_CURRENT_USER, kPersistedKey, folders_.setup), L"REG_DWORD:1");

    // Links: the rows that create, read back through the shell; the rows
    // that delete come first and leave those.
    std::set<std::wstring> links;
    for (const table_rows::Link &row : table_rows::install_links()) {
        const std::wstring path = expand(row.link);
        links.insert(lower(path));
        if (row.del) {
            continue;
        }
        SCOPED_TRACE(utf8(path));
        std::optional<LinkData> link = read_link(path);
        ASSERT_TRUE(link.has_value());
        EXPECT_EQ(lower(link->target), lower(expand(row.target)));
        EXPECT_EQ(link->arguments, expand(row.arguments));
        EXPECT_EQ(link->working_dir, expand(row.working_dir));
        EXPECT_EQ(link->icon_file, expand(row.icon_file));
        EXPECT_EQ(link->icon_index, row.icon_index);
        EXPECT_EQ(link->show_cmd, row.show_cmd);
        EXPECT_EQ(link->description, expand(row.description));
    }
    EXPECT_EQ(links.size(), 3u);
    EXPECT_EQ(tree(folders_.desktop), (std::set<std::wstring>{L"velmoracustom.lnk"}));
    EXPECT_EQ(tree(folders_.programs + L"\\VelmoraCustom"),
              (std::set<std::wstring>{L"卸载velmoracustom.lnk", L"启动velmoracustom.lnk"}));

    // The client: one process of the installed program, silent, started
    // from the Program folder; ended here.
    std::vector<ProcessSeen> clients;
    ASSERT_TRUE(wait_until([&] { return !(clients = processes_named(L"kqvelmora.exe")).empty(); }));
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(lower(clients[0].image), lower(folders_.install + L"\\program\\kqvelmora.exe"));
    int argc = 0;
    LPWSTR *argv = CommandLineToArgvW(clients[0].command_line.c_str(), &argc);
    ASSERT_NE(argv, nullptr) << utf8(clients[0].command_line);
    std::vector<std::wstring> args(argv, argv + argc);
    LocalFree(argv);
    ASSERT_EQ(args.size(), 3u) << utf8(clients[0].command_line);
    EXPECT_EQ(lower(args[0]), lower(folders_.install + L"\\program\\kqvelmora.exe"));
    EXPECT_EQ(args[1], L"-silent");
    EXPECT_EQ(args[2], L"-startfrom:install");
    EXPECT_EQ(lower(clients[0].current_dir), lower(folders_.install + L"\\Program\\"));
    EXPECT_TRUE(end_process(clients[0].pid));
}

TEST_F(WindowsInstall, TheInstalledUninstallerRemovesWhatItsTablesNameAndLeavesOnlyItsLeftovers) {
    ASSERT_NO_FATAL_FAILURE(place_setup());
    const std::set<std::wstring> files_before = watched_files();
    std::set<std::wstring> values_before;
    for (const auto &[name, data] : watched_values()) {
        values_before.insert(name);
    }
    ASSERT_NO_FATAL_FAILURE(install_and_end_client());
    ASSERT_TRUE(exists(folders_.install + L"\\uninstall.exe"));
    ASSERT_NO_FATAL_FAILURE(uninstall_quietly());

    // What its tables name is gone.
    for (const std::u16string &link : table_rows::uninstall_links()) {
        EXPECT_FALSE(exists(expand(link))) << utf8(expand(link));
    }
    for (const table_rows::Value &row : table_rows::uninstall_values()) {
        const std::wstring key = expand(row.sub_key);
        if (row.value_name.empty()) {
            EXPECT_FALSE(value_names(root_named(row.root), key).has_value()) << utf8(key);
        } else {
            EXPECT_FALSE(value(root_named(row.root), key, expand(row.value_name)).has_value());
        }
    }
    for (const table_rows::Removal &row : table_rows::uninstall_files()) {
        EXPECT_FALSE(exists(expand(row.path))) << utf8(expand(row.path));
    }
    EXPECT_FALSE(exists(folders_.install));
    EXPECT_FALSE(exists(folders_.programs + L"\\VelmoraCustom"));
    EXPECT_TRUE(processes_named(L"kqvelmora.exe").empty());

    // Everything else new is a leftover with its reason, and each reason
    // applies.
    const std::vector<Leftover> leftovers = uninstall_leftovers();
    std::set<std::wstring> used;
    EXPECT_EQ(unexplained(files_before, watched_files(), leftovers, &used),
              std::vector<std::string>{});
    std::set<std::wstring> values_after;
    for (const auto &[name, data] : watched_values()) {
        values_after.insert(name);
    }
    EXPECT_EQ(unexplained(values_before, values_after, leftovers, &used),
              std::vector<std::string>{});
    for (const Leftover &leftover : leftovers) {
        EXPECT_EQ(used.count(leftover.pattern), 1u)
            << utf8(leftover.pattern) << " (" << leftover.reason << ") is not left";
    }
}

TEST_F(WindowsInstall, ValuesOfTheWrongTypeUnderTheUninstallKeyDoNotStopTheUninstall) {
    ASSERT_NO_FATAL_FAILURE(install_and_end_client());
    // The key the uninstaller deletes whole, and the Run value it deletes by
    // name, holding types the installer never writes.
    struct Bad {
        HKEY root;
        std::wstring key;
        std::wstring name;
        DWORD type;
        std::string data;
    };
    const std::vector<Bad> bad = {
        {HKEY_LOCAL_MACHINE, kUninstallKey, L"InstallPath", REG_DWORD,
         std::string("\x07\0\0\0", 4)},
        {HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayVersion", REG_BINARY, "\x01\x02\x03"},
        {HKEY_LOCAL_MACHINE, kUninstallKey, L"NoModify", REG_SZ, std::string("1\0\0\0", 4)},
        {HKEY_CURRENT_USER, kRunKey, L"KQVelmora", REG_MULTI_SZ, std::string("a\0\0\0\0\0", 6)},
    };
    for (const Bad &b : bad) {
        const std::optional<std::wstring> installed = value(b.root, b.key, b.name);
        ASSERT_TRUE(installed.has_value()) << utf8(b.name);
        ASSERT_EQ(SHSetValueW(b.root, b.key.c_str(), b.name.c_str(), b.type, b.data.data(),
                              static_cast<DWORD>(b.data.size())),
                  ERROR_SUCCESS);
        ASSERT_NE(value(b.root, b.key, b.name), installed) << utf8(b.name);
    }
    ASSERT_NO_FATAL_FAILURE(uninstall_quietly());
    EXPECT_FALSE(value_names(HKEY_LOCAL_MACHINE, kUninstallKey).has_value());
    EXPECT_FALSE(value(HKEY_CURRENT_USER, kRunKey, L"KQVelmora").has_value());
    EXPECT_FALSE(exists(folders_.install));
}

// Whether the installer installed anything.
void expect_nothing_installed(const Folders &f) {
    EXPECT_FALSE(exists(f.install + L"\\uninstall.exe"));
    EXPECT_FALSE(exists(f.install + L"\\Program"));
    EXPECT_EQ(tree(f.install + L"-preInstall"), std::set<std::wstring>{});
    EXPECT_FALSE(value_names(HKEY_LOCAL_MACHINE, kUninstallKey).has_value());
    EXPECT_FALSE(exists(f.desktop + L"\\VelmoraCustom.lnk"));
    EXPECT_TRUE(processes_named(L"kqvelmora.exe").empty());
}

TEST_F(WindowsInstall, ATruncatedEnginePayloadShowsItsMessageAndEndsWithOne) {
    const std::wstring source = folders_.dist + L"\\KQVelmoraSetup.exe";
    std::optional<std::string> engine = resource(source, L"INSTALLUI", 202, kChinese);
    ASSERT_TRUE(engine.has_value());
    ASSERT_NO_FATAL_FAILURE(place_setup());
    ASSERT_TRUE(replace_resource(folders_.setup, L"INSTALLUI", 202, kChinese,
                                 engine->substr(0, engine->size() / 2)));
    ASSERT_EQ(resource(folders_.setup, L"INSTALLUI", 202, kChinese)->size(), engine->size() / 2);

    const HANDLE process = start(L"\"" + folders_.setup + L"\" -silent");
    ASSERT_NE(process, nullptr);
    // The message waits for a person: read it, then press OK.
    const std::wstring caption = L"ExtractInstallUIResource Failed!";
    std::optional<std::vector<std::wstring>> texts;
    HWND box = nullptr;
    ASSERT_TRUE(wait_until([&] { return (texts = dialog_texts(caption, &box)).has_value(); }));
    EXPECT_EQ(*texts, std::vector<std::wstring>{caption});
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    ASSERT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    EXPECT_EQ(code, 1u);
    expect_nothing_installed(folders_);
    EXPECT_FALSE(exists(folders_.work + L"\\Program\\KQVelmoraSetupUI.dll"));
}

TEST_F(WindowsInstall,
       AByteFlippedInTheProductPayloadLeavesTheInstallerWaitingAndNothingInstalled) {
    const std::wstring source = folders_.dist + L"\\KQVelmoraSetup.exe";
    std::optional<std::string> product = resource(source, L"INSTALL7Z", 203, kChinese);
    ASSERT_TRUE(product.has_value());
    ASSERT_GT(product->size(), 32u);
    // A byte in the middle of the packed streams (they end where the
    // start header's next-header offset points).
    uint64_t next_header = 0;
    memcpy(&next_header, product->data() + 12, 8);
    ASSERT_LT(32 + next_header, product->size());
    (*product)[(32 + next_header) / 2] ^= 0x01;
    ASSERT_NO_FATAL_FAILURE(place_setup());
    ASSERT_TRUE(replace_resource(folders_.setup, L"INSTALL7Z", 203, kChinese, *product));
    ASSERT_EQ(resource(folders_.setup, L"INSTALL7Z", 203, kChinese), product);

    const HANDLE process = start(L"\"" + folders_.setup + L"\" -silent");
    ASSERT_NE(process, nullptr);
    // The engine runs (its payload is whole) and waits for a ready event
    // that never comes: no message, the process stays.
    ASSERT_TRUE(
        wait_until([&] { return exists(folders_.work + L"\\Program\\KQVelmoraSetupUI.dll"); }));
    const std::wstring ready = L"OrvantMinesInstall_UncompressUIResource_READY_203";
    EXPECT_FALSE(wait_until(
        [&] {
            HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, ready.c_str());
            if (event != nullptr) {
                CloseHandle(event);
            }
            return event != nullptr || WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
        },
        seconds(8)));
    EXPECT_FALSE(dialog_texts(L"ExtractInstallUIResource Failed!", nullptr).has_value());
    expect_nothing_installed(folders_);
    EXPECT_FALSE(exists(folders_.install + L"\\Profiles"));
    TerminateProcess(process, 0);
    WaitForSingleObject(process, 30000);
    CloseHandle(process);
}

}  // namespace
