/*
 * Exposes uninstaller operations to Lua scripts as two global objects, Quillon.UninstallApp and
 * Quillon.UninstallTool, each with its own method table. Both objects come from Factory, which
 * hands out the address of one static int, so methods keep no per-object state and read their
 * arguments from stack index 2 on. The App methods share two pieces of state. One is the cache
 * folder that BeginUninstall reads from config.ini and Exit later clears. The other is the single
 * CLuaUninstallEvent that carries worker reports to attached script functions. The Tool methods
 * are standalone wrappers over process, window, path, file and version queries.
 */
#include "lua_objects.h"

#include <string>

#include "events/lua_multi_event_container.h"
#include "file_removal.h"
#include "kqwin32/windows.h"
#include "peerid/peerid.h"
#include "statistics_sender.h"
#include "uninstall_app.h"
#include "uninstall_worker.h"
#include "util/lua_text.h"
#include "util/module_path.h"

// Every method runs on the UI thread. Arguments are checked first: a failed
// check raises a script error (longjmp), so no object with a destructor may
// live at that point.

namespace {

// Its value is never read; only its address serves as the object pointer.
int g_instance;

void *Factory(void *) {
    return &g_instance;
}

// The process-wide cache folder, read by BeginUninstall, used by Exit.
std::u16string &CacheFolder() {
    // Allocated once and never deleted, so the string outlives static destruction. It stays empty
    // until BeginUninstall runs, and an empty folder makes ClearCacheFolder return at once.
    static std::u16string *folder = new std::u16string;
    return *folder;
}

// Order matters: the event methods below fire by index 0 to 3, and RegisterUninstallEvent accepts
// only these names.
const char16_t *const kEventNames[] = {u"OnUninstallBegin", u"OnUninstallProgressChanged",
                                       u"OnUninstallFinish", u"OnUninstallMessage"};

// The one listener that turns the worker's reports into script calls.
class CLuaUninstallEvent : public IUninstallEvent, public CLuaMultiEventContainer {
  public:
    HRESULT OnUninstallBegin() override {
        Fire(kEventNames[0], [](lua_State *) { return 0; });
        return S_OK;
    }
    HRESULT OnUninstallProgress(int progress, int extra) override {
        Fire(kEventNames[1], [&](lua_State *L) {
            lua_pushinteger(L, progress);
            lua_pushinteger(L, extra);
            return 2;
        });
        return S_OK;
    }
    HRESULT OnUninstallFinish(int result) override {
        Fire(kEventNames[2], [&](lua_State *L) {
            lua_pushinteger(L, result);
            return 1;
        });
        return S_OK;
    }
    // The script's one result is the answer; the last listener's wins.
    HRESULT OnUninstallMessage(const char16_t *text, int a, int b, int *result) override {
        // Stays 0 when no script function is attached, and lua_tointeger gives 0 for a non-number
        // result.
        int answer = 0;
        Fire(
            kEventNames[3],
            [&](lua_State *L) {
                // A null text reaches the script as an empty string.
                kq::lua_push_wstring(L, text != nullptr ? std::u16string_view(text) : u"");
                lua_pushinteger(L, a);
                lua_pushinteger(L, b);
                return 3;
            },
            1, [&](lua_State *L) { answer = static_cast<int>(lua_tointeger(L, -1)); });
        if (result != nullptr) {
            *result = answer;
        }
        return S_OK;
    }
};

CLuaUninstallEvent *g_event = nullptr;

std::u16string InstallDir() {
    return CUninstallApplication::GetInstance().InstallDir();
}

std::u16string ProfileString(const std::u16string &file, const char16_t *section,
                             const char16_t *key, const char16_t *fallback, size_t size) {
    // GetPrivateProfileStringW returns the count of characters copied without the terminator, so
    // the resize drops the unused tail. Values longer than size minus one are cut.
    std::u16string buffer(size, u'\0');
    DWORD n = GetPrivateProfileStringW(section, key, fallback, buffer.data(),
                                       static_cast<DWORD>(size), file.c_str());
    buffer.resize(n);
    return buffer;
}

// Checked text argument (a script error when it is no text).
const char *TextArg(lua_State *L, int index) {
    return luaL_checkstring(L, index);
}

void PushBool(lua_State *L, bool value) {
    lua_pushboolean(L, value ? 1 : 0);
}

void PushCode(lua_State *L, HRESULT code) {
    // Going through uint32_t makes failure codes positive: E_FAIL, 0x80004005, reaches the script
    // as 2147500037.
    lua_pushinteger(L, static_cast<lua_Integer>(static_cast<uint32_t>(code)));
}

bool OsIs(DWORD major, DWORD minor) {
    return UninstallIsVersion(major, minor);
}

// ---- Quillon.UninstallApp

int BeginUninstall(lua_State *) {
    const std::u16string install = InstallDir();
    // When config.ini has no CacheDir/DirPath value, the install folder's Data subfolder is used.
    std::u16string cache = ProfileString(install + u"\\Profiles\\config.ini", u"CacheDir",
                                         u"DirPath", (install + u"\\Data\\").c_str(), 2048);
    CacheFolder() = cache.substr(0, 2048);
    CUninstallApplication::GetInstance().StartWorker();
    return 0;
}

// Deletes the cache folder's "*.jpg" entries, then the folder when empty.
void ClearCacheFolder(const std::u16string &cache) {
    // Never from an empty path or a drive root: "*.jpg" there is the
    // drive's, and the folder is not the product's.
    if (IsUnsafeTreeRoot(cache)) {
        return;
    }
    std::u16string folder = cache;
    if (folder.back() != u'\\' && folder.back() != u'/') {
        folder.push_back(u'\\');
    }
    WIN32_FIND_DATAW found{};
    // Only entries whose names match "*.jpg" are touched, folders included. A matching real folder
    // is removed as a whole tree, without delayed deletion.
    HANDLE find = FindFirstFileW((folder + u"*.jpg").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::u16string child = folder + found.cFileName;
            const DWORD attributes = found.dwFileAttributes;
            // A linked folder is removed as a link. A file link falls to DeleteFileW, which
            // removes the link itself.
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                RemoveDirectoryW(child.c_str());
            } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                RemoveFolderRow(child, {}, false, true);
            } else {
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    // This succeeds only when nothing else is left, so other files keep the folder in place.
    RemoveDirectoryW(cache.c_str());
}

int Exit(lua_State *L) {
    // A missing or false second argument skips the cache clearing, and the same flag is passed to
    // Quit.
    const bool flag = lua_toboolean(L, 2) != 0;
    if (flag) {
        ClearCacheFolder(CacheFolder());
    }
    CUninstallApplication::GetInstance().Quit(flag);
}

int RegisterUninstallEvent(lua_State *L) {
    const char *name = TextArg(L, 2);
    // The listener is created and added on the first registration only and is never removed or
    // freed. Every later registration attaches to the same one.
    if (g_event == nullptr) {
        g_event = new CLuaUninstallEvent;
        CUninstallApplication::GetInstance().AddListener(g_event);
    }
    // An unknown event name leaves this code and a cookie of 0, and both are returned to the
    // script.
    HRESULT code = UNINSTALL_E_UNKNOWN_EVENT;
    int32_t cookie = 0;
    {
        // The converted name lives only inside these braces, so no string is alive when the
        // results are pushed.
        const std::u16string event = compat::to_utf16(name);
        for (const char16_t *known : kEventNames) {
            if (event == known) {
                code = g_event->AttachLuaFunction(L, event, &cookie);
                break;
            }
        }
    }
    PushCode(L, code);
    lua_pushinteger(L, cookie);
    return 2;
}

int InitAppIcon(lua_State *L) {
    // A non-userdata argument gives null, and nothing is done. The same icon is set as both the
    // small and the big icon.
    HWND window = static_cast<HWND>(lua_touserdata(L, 2));
    if (window == nullptr) {
        return 0;
    }
    HICON icon = LoadIconW(compat::program_instance(), MAKEINTRESOURCEW(102));
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    return 0;
}

int SendStatics(lua_State *L) {
    size_t size = 0;
    // The text is read with its length, so it is passed on whole even if it holds zero bytes.
    const char *url = luaL_checklstring(L, 2, &size);
    StatisticsSender::GetInstance().Enqueue(std::string_view(url, size));
    return 0;
}

int GetSetupTimeAndCount(lua_State *L) {
    const std::u16string ini = InstallDir() + u"\\Profiles\\config.ini";
    // A missing key or file gives 0 for that value.
    lua_pushinteger(
        L, static_cast<INT>(GetPrivateProfileIntW(u"SetUp", u"FinishTime", 0, ini.c_str())));
    lua_pushinteger(
        L, static_cast<INT>(GetPrivateProfileIntW(u"SetUp", u"ImageCount", 0, ini.c_str())));
    return 2;
}

int RemoveLocalCacheFiles(lua_State *L) {
    const char *text = TextArg(L, 2);
    std::u16string folder = compat::to_utf16(text);
    // Refused: what would wipe a drive root or more than the one folder.
    if (IsUnsafeTreeRoot(folder)) {
        return 0;
    }
    // At least three characters are kept: "D:\Cache\\" becomes "D:\Cache".
    while (folder.size() > 3 && (folder.back() == u'\\' || folder.back() == u'/')) {
        folder.pop_back();
    }
    // A path holding a double quote was refused above, so the folder cannot end the quoted
    // argument. The path is converted to the ANSI code page, and WinExec's result is not checked.
    const std::string command = "CMD /C RD /S /Q  \"" + compat::utf16_to_ansi(folder) + "\"";
    WinExec(command.c_str(), SW_HIDE);
    return 0;
}

int GetConfigFile(lua_State *L) {
    char16_t folder[MAX_PATH] = {};
    // The file name is appended to the roaming application-data folder; SHGetFolderPathW's result
    // is not checked.
    SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, folder);
    kq::lua_push_wstring(L, std::u16string(folder) + u"\\orvanCofig.ini");
    return 1;
}

int IsAppRunning(lua_State *L) {
    bool running = false;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        // The first entry is the system's idle entry and is not examined.
        if (Process32FirstW(snapshot, &entry)) {
            while (!running && Process32NextW(snapshot, &entry)) {
                // The loop stops at the first match. Each name is case-folded and compared with an
                // upper-case literal.
                running = compat::fold_case(entry.szExeFile) == u"KQVELMORA.EXE";
            }
        }
        CloseHandle(snapshot);
    }
    // The answer is the integer 1 or 0, not a boolean.
    lua_pushinteger(L, running ? 1 : 0);
    return 1;
}

// ---- Quillon.UninstallTool

int IsProcessExists(lua_State *L) {
    const char *name = TextArg(L, 2);
    // An empty name returns an error code, a number, where a valid call returns a boolean.
    if (*name == 0) {
        PushCode(L, UNINSTALL_E_BAD_ARGUMENT);
        return 1;
    }
    HANDLE process = OpenFirstProcessNamed(compat::to_utf16(name));
    PushBool(L, process != nullptr);
    if (process != nullptr) {
        CloseHandle(process);
    }
    return 1;
}

int KillProcess(lua_State *L) {
    const char *name = TextArg(L, 2);
    if (*name == 0) {
        PushCode(L, UNINSTALL_E_BAD_ARGUMENT);
        return 1;
    }
    // Only the first process found with the name is ended. TerminateProcess's result is not
    // checked, so 0 is reported once the process was opened.
    HANDLE process = OpenFirstProcessNamed(compat::to_utf16(name));
    if (process == nullptr) {
        PushCode(L, UNINSTALL_E_NOT_FOUND);
        return 1;
    }
    TerminateProcess(process, 0);
    CloseHandle(process);
    lua_pushinteger(L, 0);
    return 1;
}

int IsMutexExists(lua_State *L) {
    const char *name = TextArg(L, 2);
    if (*name == 0) {
        PushCode(L, UNINSTALL_E_BAD_ARGUMENT);
        return 1;
    }
    // A mutex that exists but cannot be opened with SYNCHRONIZE access also reports false.
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, compat::to_utf16(name).c_str());
    PushBool(L, mutex != nullptr);
    if (mutex != nullptr) {
        CloseHandle(mutex);
    }
    return 1;
}

int IsWindowExists(lua_State *L) {
    const char *class_name = TextArg(L, 2);
    const char *title = TextArg(L, 3);
    // Both class name and title must be non-empty, and FindWindowW then needs both to match.
    if (*class_name == 0 || *title == 0) {
        PushCode(L, UNINSTALL_E_BAD_ARGUMENT);
        return 1;
    }
    PushBool(L, FindWindowW(compat::to_utf16(class_name).c_str(),
                            compat::to_utf16(title).c_str()) != nullptr);
    return 1;
}

int IsVista(lua_State *L) {
    // These are exact version checks: 6.0 only here, and 6.1 only in IsWin7.
    PushBool(L, OsIs(6, 0));
    return 1;
}

int IsWin7(lua_State *L) {
    PushBool(L, OsIs(6, 1));
    return 1;
}

int IsVistaOrGreater(lua_State *L) {
    PushBool(L, UninstallIsVistaOrLater());
    return 1;
}

int IsUacOn(lua_State *L) {
    bool on = false;
    // On any other version the answer is false without reading the registry. Otherwise EnableLUA
    // must be a REG_DWORD equal to 1.
    if (OsIs(6, 0) || OsIs(6, 1)) {
        DWORD type = 0, value = 0, size = sizeof value;
        on = SHGetValueW(HKEY_LOCAL_MACHINE,
                         u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                         u"EnableLUA", &type, &value, &size) == ERROR_SUCCESS &&
             type == REG_DWORD && value == 1;
    }
    PushBool(L, on);
    return 1;
}

int PathCombine(lua_State *L) {
    const char *folder = TextArg(L, 2);
    const char *name = TextArg(L, 3);
    std::u16string result;
    if (*folder != 0 && *name != 0) {
        char16_t buffer[MAX_PATH] = {};
        // A failed combine, or an empty argument, gives an empty string.
        if (PathCombineW(buffer, compat::to_utf16(folder).c_str(),
                         compat::to_utf16(name).c_str())) {
            result = buffer;
        }
    }
    kq::lua_push_wstring(L, result);
    return 1;
}

int GetFileDirectory(lua_State *L) {
    const char *text = TextArg(L, 2);
    std::u16string result;
    if (*text != 0) {
        std::u16string path = compat::to_utf16(text);
        // Slashes become backslashes before the file part is removed, and input is cut to MAX_PATH
        // minus one characters. Example: "C:/a/b.txt" gives "C:\a".
        for (char16_t &c : path) {
            if (c == u'/') {
                c = u'\\';
            }
        }
        char16_t buffer[MAX_PATH] = {};
        compat::u16cpy_s(buffer, MAX_PATH, path.substr(0, MAX_PATH - 1).c_str());
        PathRemoveFileSpecW(buffer);
        result = buffer;
    }
    kq::lua_push_wstring(L, result);
    return 1;
}

int IsPathFileExists(lua_State *L) {
    const char *path = TextArg(L, 2);
    PushBool(L, *path != 0 && PathFileExistsW(compat::to_utf16(path).c_str()));
    return 1;
}

int PathIsDirectory(lua_State *L) {
    const char *path = TextArg(L, 2);
    PushBool(L, *path != 0 && PathIsDirectoryW(compat::to_utf16(path).c_str()));
    return 1;
}

int DeleteFileMethod(lua_State *L) {
    const char *path = TextArg(L, 2);
    bool deleted = *path != 0 && DeleteFileW(compat::to_utf16(path).c_str());
    // The script gets 0 on success and E_FAIL's value, 2147500037, otherwise.
    PushCode(L, deleted ? S_OK : E_FAIL);
    return 1;
}

DWORD AttributesOf(const char *path) {
    return *path != 0 ? GetFileAttributesW(compat::to_utf16(path).c_str())
                      : INVALID_FILE_ATTRIBUTES;
}

int IsFileExists(lua_State *L) {
    DWORD attributes = AttributesOf(TextArg(L, 2));
    PushBool(L,
             attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0);
    return 1;
}

int IsDirectoryExists(lua_State *L) {
    DWORD attributes = AttributesOf(TextArg(L, 2));
    PushBool(L,
             attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    return 1;
}

int CreateDirectoryMethod(lua_State *L) {
    const char *path = TextArg(L, 2);
    // An existing folder counts as a failure too.
    bool made = *path != 0 && SHCreateDirectoryExW(nullptr, compat::to_utf16(path).c_str(),
                                                   nullptr) == ERROR_SUCCESS;
    // The script gets 0 for a created folder and 1 otherwise. Missing parent folders are created
    // along the way.
    lua_pushinteger(L, made ? 0 : 1);
    return 1;
}

int ShellOpen(lua_State *L) {
    const char *file = TextArg(L, 2);
    const char *parameters = TextArg(L, 3);
    // Parameters must be non-empty too. ShellExecuteW's result is ignored, and 0 is pushed
    // whenever the checks pass.
    if (*file == 0 || *parameters == 0) {
        PushCode(L, UNINSTALL_E_BAD_ARGUMENT);
        return 1;
    }
    ShellExecuteW(nullptr, u"open", compat::to_utf16(file).c_str(),
                  compat::to_utf16(parameters).c_str(), nullptr, SW_SHOWNORMAL);
    lua_pushinteger(L, 0);
    return 1;
}

int GetFileVersion(lua_State *L) {
    const char *path = TextArg(L, 2);
    kq::lua_push_wstring(L, *path != 0 ? FileVersionText(compat::to_utf16(path)) : u"");
    return 1;
}

int GetVersion(lua_State *L) {
    kq::lua_push_wstring(L, FileVersionText(kq::get_current_exe_path()));
    return 1;
}

int GetFilePath(lua_State *L) {
    kq::lua_push_wstring(L, InstallDir());
    return 1;
}

int GetPeerId(lua_State *L) {
    char id[16] = {};
    // The length goes in as the buffer size and is read back as the count of bytes to push. A
    // nonzero return gives an empty string, and lua_pushlstring keeps any zero bytes.
    uint32_t length = sizeof id;
    if (kq::get_local_peerid(id, &length, 0x800000) != 0) {
        length = 0;
    }
    lua_pushlstring(L, id, length);
    return 1;
}

std::u16string BindingConfig() {
    return InstallDir() + u"\\Profiles\\BindingConfig.ini";
}

int GetAppName(lua_State *L) {
    const std::u16string file = BindingConfig();
    // Without the file the script gets nil; with it, the Name value, which may be empty.
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
        lua_pushnil(L);
        return 1;
    }
    kq::lua_push_wstring(L, ProfileString(file, u"QuillonInstall", u"Name", u"", 1024));
    return 1;
}

int GetChannelId(lua_State *L) {
    const std::u16string file = BindingConfig();
    // The default also applies when the file is missing.
    std::u16string channel = u"00000";
    if (GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES) {
        channel = ChannelFromName(ProfileString(file, u"QuillonInstall", u"Name", u"", 1024));
    }
    kq::lua_push_wstring(L, channel);
    return 1;
}

const KQLRT_METHOD kAppMethods[] = {
    {"BeginUninstall", BeginUninstall, nullptr},
    {"Exit", Exit, nullptr},
    {"RegisterUninstallEvent", RegisterUninstallEvent, nullptr},
    {"InitAppIcon", InitAppIcon, nullptr},
    {"SendStatics", SendStatics, nullptr},
    {"GetSetupTimeAndCount", GetSetupTimeAndCount, nullptr},
    {"RemoveLocalCacheFiles", RemoveLocalCacheFiles, nullptr},
    {"GetConfigFile", GetConfigFile, nullptr},
    {"IsAppRunning", IsAppRunning, nullptr},
    {nullptr, nullptr, nullptr},
};

const KQLRT_METHOD kToolMethods[] = {
    {"IsProcessExists", IsProcessExists, nullptr},
    {"KillProcess", KillProcess, nullptr},
    {"IsMutexExists", IsMutexExists, nullptr},
    {"IsWindowExists", IsWindowExists, nullptr},
    {"IsVista", IsVista, nullptr},
    {"IsWin7", IsWin7, nullptr},
    {"IsVistaOrGreater", IsVistaOrGreater, nullptr},
    {"IsUacOn", IsUacOn, nullptr},
    {"PathCombine", PathCombine, nullptr},
    {"GetFileDirectory", GetFileDirectory, nullptr},
    {"IsPathFileExists", IsPathFileExists, nullptr},
    {"PathIsDirectory", PathIsDirectory, nullptr},
    {"DeleteFile", DeleteFileMethod, nullptr},
    {"IsFileExists", IsFileExists, nullptr},
    {"IsDirectoryExists", IsDirectoryExists, nullptr},
    {"CreateDirectory", CreateDirectoryMethod, nullptr},
    {"ShellOpen", ShellOpen, nullptr},
    {"GetFileVersion", GetFileVersion, nullptr},
    {"GetVersion", GetVersion, nullptr},
    {"GetFilePath", GetFilePath, nullptr},
    {"GetPeerId", GetPeerId, nullptr},
    {"GetAppName", GetAppName, nullptr},
    {"GetChannelId", GetChannelId, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

std::u16string ChannelFromName(std::u16string_view name) {
    size_t open = name.find(u'(');
    size_t close = name.find(u')');
    if (open == name.npos || close == name.npos || close < open) {
        return u"00000";
    }
    // Takes the text between the first "(" and the first ")", kept only at 5 to 7 characters.
    // Example: "Tool(12345)" has "(" at 4 and ")" at 10, length 5, giving "12345"; "A(12)" has
    // length 2 and gives "00000".
    size_t length = close - open - 1;
    if (length < 5 || length > 7) {
        return u"00000";
    }
    return std::u16string(name.substr(open + 1, length));
}

void RegisterUninstallObjects(KQLRT_ENV *env) {
    // Both objects share Factory, so the two names stand for the same static instance. Each method
    // table ends at its all-null entry.
    KQLRT_RegisterGlobalObj(env, {Factory, nullptr, "Quillon.UninstallApp", "Quillon.UninstallApp",
                                  kAppMethods, nullptr});
    KQLRT_RegisterGlobalObj(env, {Factory, nullptr, "Quillon.UninstallTool",
                                  "Quillon.UninstallTool", kToolMethods, nullptr});
}
