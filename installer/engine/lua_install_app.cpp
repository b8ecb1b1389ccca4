/*
 * Connects the installer engine to a Lua script: kMethods maps script-visible names to C
 * functions, which mostly forward to the InstallManager singleton, shell dialogs, the registry or
 * process helpers. LuaInstallApp is a never-freed singleton; attaching a script event also
 * registers it as a manager listener, so later state and progress callbacks are re-fired to the
 * attached Lua functions. Before installing, the script can ask DetectOldVersion whether an
 * earlier install is recorded under the uninstall key. UninstallOldVersion then stops the running
 * program and removes its shortcuts, registry entries and, after IsOldInstallFolder's checks, its
 * folder. OpenURL launches the registered browser command, falling back to Internet Explorer.
 */
#include "lua_install_app.h"

#include <cstdio>

#include "install_tables.h"
#include "paths/path_helper.h"
#include "paths/quillon_path.h"
#include "peerid/peerid.h"
#include "shell_links.h"
#include "util/disk.h"
#include "util/file_version.h"
#include "util/lua_text.h"
#include "util/module_path.h"
#include "util/utf.h"

namespace {

// Read by DetectOldVersion and deleted by UninstallOldVersion, both under HKEY_LOCAL_MACHINE.
constexpr char16_t kUninstallKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelmoraCustom";
// set_auto_run writes the value "KQVelmora" here under HKEY_CURRENT_USER; UninstallOldVersion
// deletes "kqvelmora" under HKEY_LOCAL_MACHINE.
constexpr char16_t kRunKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

InstallManager &manager() {
    return InstallManager::GetInstance();
}

bool exists(const std::u16string &path) {
    // True for a file or a folder alike; any attribute set counts.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A string value of at most capacity characters; false when missing.
bool read_string(HKEY key, const char16_t *name, size_t capacity, std::u16string &out) {
    // One character more than the query may fill, so a stored value without a terminator still
    // ends in a zero.
    std::u16string buffer(capacity + 1, u'\0');
    DWORD type = 0;
    // A value longer than capacity characters makes RegQueryValueExW fail with ERROR_MORE_DATA, so
    // the function returns false instead of a truncated text.
    DWORD size = static_cast<DWORD>(capacity * sizeof(char16_t));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()),
                         &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    buffer.resize(size / sizeof(char16_t));
    // Assigning through c_str cuts at the first zero, dropping the stored terminator: "abc" stored
    // as 8 bytes resizes to four characters and comes out as "abc".
    out.assign(buffer.c_str());
    return true;
}

// The default (or named) string of a key through SHGetValueW, bytes at most.
bool shell_value(HKEY root, const std::u16string &key, const char16_t *name, DWORD bytes,
                 std::u16string &out) {
    std::u16string buffer(bytes / sizeof(char16_t) + 1, u'\0');
    DWORD type = 0;
    DWORD size = bytes;
    if (SHGetValueW(root, key.c_str(), name, &type, buffer.data(), &size) != ERROR_SUCCESS) {
        return false;
    }
    // Clamped to the characters the query could fill, keeping the spare terminator; with 1024
    // bytes that is 512 of 513.
    buffer.resize(std::min<size_t>(size / sizeof(char16_t), buffer.size() - 1));
    out.assign(buffer.c_str());
    return true;
}

// Process scan that passes over the first snapshot entry; calls found with
// the first process named KQVELMORA.EXE (upper-cased compare).
template <class F>
bool find_old_program(F found) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return false;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool hit = false;
    if (Process32FirstW(snapshot, &entry)) {
        // The entry from Process32FirstW is never compared; the loop ends after the first match,
        // so found runs at most once.
        while (!hit && Process32NextW(snapshot, &entry)) {
            if (kq::to_upper(entry.szExeFile) == u"KQVELMORA.EXE") {
                hit = true;
                found(entry.th32ProcessID);
            }
        }
    }
    CloseHandle(snapshot);
    return hit;
}

void print_line(const std::string &text) {
    std::fputs((text + "\n").c_str(), stdout);
}

// ---- parsing of version texts

// Parts of a version text, or false.
bool split_version(std::u16string_view text, std::u16string (&parts)[4]) {
    // Dots are skipped as separators, so empty parts do not count: "1..2" gives two parts. Parts
    // not reached keep their incoming value.
    int count = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == u'.') {
            ++i;
            continue;
        }
        size_t end = text.find(u'.', i);
        if (end == std::u16string_view::npos) {
            end = text.size();
        }
        // Only a fifth non-empty part fails; a trailing dot after four parts is accepted.
        if (count == 4) {
            return false;
        }
        std::u16string part(text.substr(i, end - i));
        for (char16_t c : part) {
            if (c < u'0' || c > u'9') {
                return false;
            }
        }
        size_t first = part.find_first_not_of(u'0');
        // Leading zeros are stripped so compare_part can compare by length: "007" becomes "7", and
        // "0" becomes empty.
        parts[count++] = first == std::u16string::npos ? std::u16string() : part.substr(first);
        i = end;
    }
    return true;
}

// With leading zeros gone, the longer digit string is the larger number, and equal lengths compare
// lexicographically as numbers do: "10" against "9" gives 1 by size alone.
int compare_part(const std::u16string &a, const std::u16string &b) {
    if (a.size() != b.size()) {
        return a.size() > b.size() ? 1 : -1;
    }
    int c = a.compare(b);
    return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

// ---- script methods. Each checks its arguments before it holds anything
// with a destructor: a failed check unwinds with longjmp.

int exit_app(lua_State *L) {
    // lua_tointeger gives 0 for a missing or non-numeric argument, so the exit code defaults to 0.
    int code = static_cast<int>(lua_tointeger(L, 2));
    // The pre-install folder is removed before the quit message is posted.
    manager().RemovePreInstallDir();
    PostQuitMessage(code);
    return 0;
}

int start_install(lua_State *) {
    manager().Start();
    return 0;
}

int get_command_line(lua_State *L) {
    kq::lua_push_wstring(L, GetCommandLineW());
    return 1;
}

// The app is added as a manager listener on every attach, before the event is bound; a failed bind
// returns cookie 0 to the script.
int attach_event_checked(lua_State *L, const char *name) {
    LuaInstallApp &app = LuaInstallApp::GetInstance();
    manager().AddListener(&app);
    int32_t cookie = 0;
    if (app.events().AttachLuaFunction(L, kq::utf8_to_utf16(name), &cookie) != S_OK) {
        cookie = 0;
    }
    return cookie;
}

int attach_event(lua_State *L) {
    const char *name = luaL_checkstring(L, 2);
    lua_pushinteger(L, attach_event_checked(L, name));
    return 1;
}

void detach_event_checked(const char *name, int32_t cookie) {
    LuaInstallApp::GetInstance().events().DetachLuaFunction(kq::utf8_to_utf16(name), cookie);
}

int detach_event(lua_State *L) {
    const char *name = luaL_checkstring(L, 2);
    // A missing cookie argument reads as 0.
    detach_event_checked(name, static_cast<int32_t>(lua_tointeger(L, 3)));
    return 0;
}

int open_url(lua_State *L) {
    const char *url = luaL_checkstring(L, 2);
    OpenURL(kq::utf8_to_utf16(url));
    return 0;
}

int get_free_partition_space(lua_State *L) {
    const char *path = luaL_checkstring(L, 2);
    lua_pushnumber(L,
                   static_cast<lua_Number>(kq::get_free_partition_space(kq::utf8_to_utf16(path))));
    return 1;
}

// On the dialog's initialization message, data is the lParam set in folder_dialog_checked, the
// initial folder's text; it is selected and expanded. Zero means no initial folder.
int folder_dialog_callback(HWND hwnd, UINT message, LPARAM, LPARAM data) {
    constexpr UINT initialized = 1;
    constexpr UINT set_selection = WM_USER + 103;
    constexpr UINT set_expanded = WM_USER + 106;
    if (message == initialized && data != 0) {
        SendMessageW(hwnd, set_selection, TRUE, data);
        SendMessageW(hwnd, set_expanded, TRUE, data);
    }
    return 0;
}

void folder_dialog_checked(lua_State *L, const char *title, const char *initial) {
    std::u16string title_text = kq::utf8_to_utf16(title != nullptr ? title : "");
    std::u16string folder;
    if (initial != nullptr) {
        // A folder that does not exist is cut back to its nearest existing ancestor so the dialog
        // opens on a real folder.
        folder = ShortenInitialFolder(kq::utf8_to_utf16(initial));
    }
    char16_t name[MAX_PATH] = {};
    BROWSEINFOW info{};
    info.hwndOwner = GetActiveWindow();
    info.pszDisplayName = name;
    info.lpszTitle = title_text.c_str();
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_NEWDIALOGSTYLE;
    info.lpfn = folder_dialog_callback;
    // The dialog reads this pointer through the callback, so folder must stay alive until
    // SHBrowseForFolderW returns, as it does here.
    info.lParam = folder.empty() ? 0 : reinterpret_cast<LPARAM>(folder.c_str());
    std::u16string chosen;
    // Cancel returns null, and a selection without a file-system path leaves chosen empty; the
    // script gets "" in both cases.
    PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info);
    if (list != nullptr) {
        char16_t path[MAX_PATH] = {};
        if (SHGetPathFromIDListW(list, path)) {
            chosen = path;
        }
        CoTaskMemFree(list);
    }
    kq::lua_push_wstring(L, chosen);
}

int folder_dialog(lua_State *L) {
    // Only real strings count; any other type, numbers included, is treated as absent and raises
    // no Lua error.
    const char *title = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : nullptr;
    const char *initial = lua_type(L, 3) == LUA_TSTRING ? lua_tostring(L, 3) : nullptr;
    folder_dialog_checked(L, title, initial);
    return 1;
}

// Validating has a side effect: a missing path is created with all its parent folders. "Already
// exists" results count as valid.
bool is_file_path_valid(const std::u16string &path) {
    if (path.empty()) {
        return false;
    }
    if (exists(path)) {
        return true;
    }
    int result = SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
    return result == ERROR_SUCCESS || result == ERROR_FILE_EXISTS || result == ERROR_ALREADY_EXISTS;
}

int is_file_path_valid(lua_State *L) {
    const char *path = luaL_checkstring(L, 2);
    lua_pushboolean(L, is_file_path_valid(kq::utf8_to_utf16(path)) ? 1 : 0);
    return 1;
}

int get_default_install_path(lua_State *L) {
    kq::lua_push_wstring(L, manager().GetDefaultInstallDir());
    return 1;
}

int set_install_path(lua_State *L) {
    const char *path = luaL_checkstring(L, 2);
    manager().SetInstallDir(kq::utf8_to_utf16(path));
    return 0;
}

int run_program(lua_State *) {
    manager().RunProgram();
    return 0;
}

void set_auto_run() {
    std::u16string value =
        (manager().GetMainProgramPath() + u"  -silent -StartType:AutoRun").substr(0, MAX_PATH - 1);
    // The byte count includes the terminator.
    SHSetValueW(HKEY_CURRENT_USER, kRunKey, u"KQVelmora", REG_SZ, value.c_str(),
                static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

int set_auto_run(lua_State *) {
    set_auto_run();
    return 0;
}

int get_version(lua_State *L) {
    kq::lua_push_wstring(L, GetProgramVersion());
    return 1;
}

int get_peer_id(lua_State *L) {
    char buffer[16] = {};
    uint32_t length = sizeof buffer;
    // length is in and out: the buffer's size going in, the peer id's length coming back. A
    // nonzero result pushes an empty string.
    if (kq::get_local_peerid(buffer, &length, 0x800000) != 0) {
        length = 0;
    }
    // min keeps the pushed length within the 16-byte buffer whatever length the call reports.
    lua_pushlstring(L, buffer, std::min<size_t>(length, sizeof buffer));
    return 1;
}

int add_to_quick_launch(lua_State *) {
    AddToQuickLaunchOrTaskbar();
    return 0;
}

int is_app_running(lua_State *L) {
    lua_pushinteger(L, IsAppRunning());
    return 1;
}

int is_old_version_exist(lua_State *L) {
    lua_pushinteger(L, DetectOldVersion(LuaInstallApp::GetInstance().old_install_path()));
    return 1;
}

int uninstall_old_version(lua_State *) {
    UninstallOldVersion(LuaInstallApp::GetInstance().old_install_path());
    return 0;
}

// The names are the script-visible method names exactly as spelled; the all-null row ends the
// table.
const KQLRT_METHOD kMethods[] = {
    {"ExitApp", exit_app, nullptr},
    {"StartInstall", start_install, nullptr},
    {"GetCommandLine", get_command_line, nullptr},
    {"AttachEvent", attach_event, nullptr},
    {"DetachEvent", detach_event, nullptr},
    {"OpenURL", open_url, nullptr},
    {"GetFreePartitionSpace", get_free_partition_space, nullptr},
    {"FolderDialog", folder_dialog, nullptr},
    {"IsFilePathValid", is_file_path_valid, nullptr},
    {"GetDefaultInstallPath", get_default_install_path, nullptr},
    {"SetInstallPath", set_install_path, nullptr},
    {"RunProgram", run_program, nullptr},
    {"SetAutoRun", set_auto_run, nullptr},
    {"GetVersion", get_version, nullptr},
    {"GetPeerId", get_peer_id, nullptr},
    {"AddToQuickLunch", add_to_quick_launch, nullptr},
    {"IsAppRunning", is_app_running, nullptr},
    {"IsOldVersionExist", is_old_version_exist, nullptr},
    {"UninstallOldVersion", uninstall_old_version, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

LuaInstallApp &LuaInstallApp::GetInstance() {
    // Created on first use and never deleted, so the reference stays valid for listeners and the
    // factory for the life of the process.
    static LuaInstallApp *instance = new LuaInstallApp();
    return *instance;
}

void *LuaInstallApp::Factory(void *) {
    // The argument is ignored; every call yields the same singleton.
    return &GetInstance();
}

const KQLRT_METHOD *LuaInstallApp::Methods() {
    return kMethods;
}

void LuaInstallApp::OnStateChanged(int32_t state) {
    // The lambda pushes the state as the single argument for each attached Lua function and
    // returns that count, 1.
    m_events.Fire(u"InstallStatusChanged", [state](lua_State *L) {
        lua_pushinteger(L, state);
        return 1;
    });
}

void LuaInstallApp::OnProgressChanged(int32_t progress) {
    // The event name is fired exactly as spelled here; scripts must attach to that name.
    m_events.Fire(u"InstallProgerssChanged", [progress](lua_State *L) {
        lua_pushinteger(L, progress);
        return 1;
    });
}

int CompareVersionStrings(const char16_t *own, const char16_t *installed) {
    if (own == nullptr || installed == nullptr) {
        return -1;
    }
    std::u16string a[4];
    std::u16string b[4];
    if (!split_version(own, a)) {
        return -21;
    }
    if (!split_version(installed, b)) {
        return -22;
    }
    for (int i = 0; i < 4; ++i) {
        if (int c = compare_part(a[i], b[i]); c != 0) {
            return c;
        }
    }
    return 0;
}

// 0 when no earlier install is recorded; otherwise sets install_path and returns 1 when this
// program is newer, 2 when it is equal, older, or either version fails to parse.
int DetectOldVersion(std::u16string &install_path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return 0;
    }
    std::u16string path;
    std::u16string version;
    // The version is read only when the path was found; it is capped at 50 characters.
    bool found = read_string(key, u"InstallPath", MAX_PATH, path) &&
                 read_string(key, u"DisplayVersion", 50, version);
    RegCloseKey(key);
    if (!found) {
        return 0;
    }
    install_path = path;
    std::u16string own;
    kq::version_parts v;
    if (kq::get_file_version(kq::get_current_exe_path(), v)) {
        char text[64];
        if (v.build == 0 && v.revision == 0) {
            std::snprintf(text, sizeof text, "%d.%d", v.major, v.minor);
        } else {
            std::snprintf(text, sizeof text, "%d.%d.%d.%d", v.major, v.minor, v.build, v.revision);
        }
        own = kq::utf8_to_utf16(text);
    }
    // When the file version cannot be read, own is empty, parses as all-empty parts, and never
    // compares greater, so the result is 2.
    return CompareVersionStrings(own.c_str(), version.c_str()) > 0 ? 1 : 2;
}

// Gate before deleting a folder: it must start with a drive and backslash, not be a bare root
// after trailing backslashes are trimmed ("C:\\\\" fails), not match any folder CQuillonPath lists
// (case ignored), and hold uninstall.exe or Program\KQVelmora.exe.
bool IsOldInstallFolder(const std::u16string &path) {
    // "C:\x" at least: a drive, a backslash and a name.
    if (path.size() < 4 || path[1] != u':' || path[2] != u'\\') {
        return false;
    }
    std::u16string folder = path;
    while (folder.size() > 3 && folder.back() == u'\\') {
        folder.pop_back();
    }
    if (folder.size() <= 3) {
        return false;
    }
    CQuillonPath &paths = CQuillonPath::GetInstance();
    paths.Init();
    for (int row = 0; row < CPathHelper::FolderCount; ++row) {
        std::u16string system = paths.GetFolder(static_cast<CPathHelper::Folder>(row));
        while (!system.empty() && system.back() == u'\\') {
            system.pop_back();
        }
        if (!system.empty() && compat::equal_without_case(system, folder)) {
            return false;
        }
    }
    return exists(folder + u"\\uninstall.exe") || exists(folder + u"\\Program\\KQVelmora.exe");
}

// Depth-first: each subfolder is emptied before its own RemoveDirectoryW, and results of deletes
// are ignored. Progress lines go to stdout; the first one names the first entry found, the last
// one names the last subfolder visited, empty when there was none.
void DeleteTreeAnsi(const std::u16string &folder) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((folder + u"\\*.*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        print_line("read file fail!");
        return;
    }
    const std::string folder_text = kq::utf16_to_utf8(folder);
    print_line("文件: " + folder_text + "\\" + kq::utf16_to_utf8(data.cFileName));
    std::u16string last_folder;
    do {
        std::u16string name = data.cFileName;
        if (name == u"." || name == u"..") {
            // In a do-while, continue jumps to the FindNextFileW condition, so the scan still
            // advances.
            continue;
        }
        std::u16string path = folder + u"\\" + name;
        DWORD attributes = data.dwFileAttributes;
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            // A link goes as itself; what it points at stays.
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                RemoveDirectoryW(path.c_str());
            } else {
                DeleteFileW(path.c_str());
            }
        } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            last_folder = path;
            DeleteTreeAnsi(path);
        } else {
            DeleteFileW(path.c_str());
            print_line("删除文件: " + kq::utf16_to_utf8(path));
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
    // Removal succeeds only on an empty folder, so anything that could not be deleted keeps it in
    // place.
    RemoveDirectoryW(folder.c_str());
    print_line("删除目录: " + kq::utf16_to_utf8(last_folder));
}

void UninstallOldVersion(const std::u16string &install_path) {
    if (install_path.empty()) {
        return;
    }
    // The running program is stopped first, and 500 ms allowed, so its files are not held open
    // during the deletes below; only the first matching process is terminated.
    find_old_program([](DWORD pid) {
        HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
        if (process != nullptr) {
            TerminateProcess(process, 0);
            CloseHandle(process);
        }
    });
    Sleep(500);
    std::u16string desktop = CsidlFolder(CSIDL_COMMON_DESKTOPDIRECTORY);
    if (!desktop.empty()) {
        // The names are appended to the folder text without a separator.
        DeleteFileW((desktop + u"VelmoraCustom.lnk").c_str());
    }
    std::u16string programs = CsidlFolder(CSIDL_COMMON_PROGRAMS);
    if (!programs.empty()) {
        DeleteTreeAnsi(programs + u"VelmoraCustom");
    }
    SHDeleteValueW(HKEY_LOCAL_MACHINE, kRunKey, u"kqvelmora");
    // The uninstall key goes even when the folder check below rejects the folder.
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, kUninstallKey);
    if (IsOldInstallFolder(install_path)) {
        std::u16string folder = install_path;
        // Trimmed as in IsOldInstallFolder, so "D:\App\\" becomes "D:\App" before DeleteTreeAnsi
        // appends "\\*.*".
        while (folder.size() > 3 && folder.back() == u'\\') {
            folder.pop_back();
        }
        DeleteTreeAnsi(folder);
    }
}

// Cuts at the last backslash until the path exists: "D:\A\B\C" with only "D:\A" present gives
// "D:\A" with a backslash added. With no backslash left, the remaining text is used as it is.
std::u16string ShortenInitialFolder(std::u16string folder) {
    while (!exists(folder)) {
        size_t slash = folder.find_last_of(u'\\');
        if (slash == std::u16string::npos) {
            break;
        }
        folder.resize(slash);
    }
    return WithBackslash(folder);
}

// Example: command "\"C:\B\b.exe\" -- \"%1\"" with url U gives program "C:\B\b.exe" and arguments
// " -- \"U\"". Only the first "%1" is replaced; without one, arguments become the URL alone.
// Without quotes the whole command is the program.
void ParseBrowserCommand(const std::u16string &command, const std::u16string &url,
                         std::u16string &program, std::u16string &arguments) {
    std::u16string text = command;
    arguments.clear();
    size_t quote = text.find(u'"');
    if (quote != std::u16string::npos) {
        text.erase(0, quote + 1);
        size_t close = text.find(u'"');
        if (close != std::u16string::npos) {
            arguments = text.substr(close + 1);
            text.resize(close);
        }
    }
    program = text;
    size_t marker = arguments.find(u"%1");
    if (marker == std::u16string::npos) {
        arguments = url;
    } else {
        arguments.replace(marker, 2, url);
    }
}

void OpenURL(const std::u16string &url) {
    std::u16string command;
    bool fallback_only = false;
    bool have = false;
    // Only for this OS value is the per-user http choice consulted; an empty Progid skips the
    // registered commands and goes straight to Internet Explorer.
    if (OsVersion() == 601) {
        std::u16string progid;
        if (shell_value(HKEY_CURRENT_USER,
                        u"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http"
                        u"\\UserChoice",
                        u"Progid", 1024, progid)) {
            if (progid.empty()) {
                fallback_only = true;
            } else {
                have = shell_value(HKEY_CLASSES_ROOT, progid + u"\\shell\\open\\command", nullptr,
                                   1024, command);
            }
        }
    }
    if (!fallback_only) {
        if (!have) {
            // Used when the per-user choice was not read or its command was missing.
            shell_value(HKEY_CLASSES_ROOT, u"http\\shell\\open\\command", nullptr, 1024, command);
        }
        std::u16string program;
        std::u16string arguments;
        ParseBrowserCommand(command, url, program, arguments);
        if (!program.empty() && exists(program)) {
            HINSTANCE result = ShellExecuteW(nullptr, u"open", program.c_str(), arguments.c_str(),
                                             nullptr, SW_SHOWNORMAL);
            // ShellExecuteW reports success with a value above 32; any failure falls through to
            // Internet Explorer.
            if (reinterpret_cast<INT_PTR>(result) > 32) {
                return;
            }
        }
    }
    char16_t program_files[MAX_PATH] = {};
    SHGetSpecialFolderPathW(nullptr, program_files, CSIDL_PROGRAM_FILES, FALSE);
    std::u16string browser = std::u16string(program_files) + u"\\Internet Explorer\\iexplore.exe";
    // The URL is quoted so that spaces in it stay one argument.
    std::u16string quoted = u"\"" + url + u"\"";
    ShellExecuteW(nullptr, u"open", browser.c_str(), quoted.c_str(), nullptr, SW_SHOWNORMAL);
}

int IsAppRunning() {
    // The same scan with a callback that does nothing: 1 when a KQVELMORA.EXE process is found,
    // else 0.
    return find_old_program([](DWORD) {}) ? 1 : 0;
}
