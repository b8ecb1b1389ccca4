// The machine's standard folders, from the OS version's defaults or
// machine.ini [folders].
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kqwin32/errors.h"
#include "kqwin32/folders.h"
#include "kqwin32/machine.h"
#include "kqwin32/paths.h"
#include "kqwin32/text.h"

namespace compat {

namespace {

// One value per folder this code can supply; each value has exactly one row in kFolders, so
// info_of never returns null for a value of this type.
enum class Folder {
    programs,
    desktop,
    common_programs,
    common_desktop,
    appdata,
    local_appdata,
    common_appdata,
    windows,
    system,
    program_files,
    common_documents,
    program_data,
    local_appdata_low,
    quick_launch,
    public_folder,
    temp,
};

struct FolderInfo {
    Folder folder;
    int csidl;  // 0: known folder or temp only
    // The machine.ini [folders] key that overrides this folder's default.
    const char *key;
};

// Rows with csidl 0 are reachable only through SHGetKnownFolderPath or the temp path, never by a
// CSIDL number.
constexpr FolderInfo kFolders[] = {
    {Folder::programs, CSIDL_PROGRAMS, "programs"},
    {Folder::desktop, CSIDL_DESKTOPDIRECTORY, "desktop"},
    {Folder::common_programs, CSIDL_COMMON_PROGRAMS, "common_programs"},
    {Folder::common_desktop, CSIDL_COMMON_DESKTOPDIRECTORY, "common_desktop"},
    {Folder::appdata, CSIDL_APPDATA, "appdata"},
    {Folder::local_appdata, CSIDL_LOCAL_APPDATA, "local_appdata"},
    {Folder::common_appdata, CSIDL_COMMON_APPDATA, "common_appdata"},
    {Folder::windows, CSIDL_WINDOWS, "windows"},
    {Folder::system, CSIDL_SYSTEM, "system"},
    {Folder::program_files, CSIDL_PROGRAM_FILES, "program_files"},
    {Folder::common_documents, CSIDL_COMMON_DOCUMENTS, "common_documents"},
    {Folder::program_data, 0, "program_data"},
    {Folder::local_appdata_low, 0, "local_appdata_low"},
    {Folder::quick_launch, 0, "quick_launch"},
    {Folder::public_folder, 0, "public"},
    {Folder::temp, 0, "temp"},
};

const FolderInfo *info_of(Folder folder) {
    for (const auto &info : kFolders) {
        if (info.folder == folder) {
            return &info;
        }
    }
    return nullptr;
}

// The csidl != 0 test keeps a request for CSIDL 0 from matching the known-folder-only rows.
std::optional<Folder> folder_of_csidl(int csidl) {
    for (const auto &info : kFolders) {
        if (info.csidl != 0 && info.csidl == csidl) {
            return info.folder;
        }
    }
    return std::nullopt;
}

// Declared ahead because default_of and lookup call each other: a derived default looks up its
// base folder, which may itself come from machine.ini.
std::optional<std::u16string> lookup(Folder folder);

// The default of a folder on this OS version: Vista and later use the
// C:\Users forms, earlier versions the XP ones.
std::optional<std::u16string> default_of(Folder folder) {
    // Versions below 6 take the XP layout; os_version reads the version from machine.ini [os].
    const bool xp = os_version().major < 6;
    const std::u16string user = user_name();
    const std::u16string profile = (xp ? u"C:\\Documents and Settings\\" : u"C:\\Users\\") + user;
    const std::u16string all_users = u"C:\\Documents and Settings\\All Users";
    const std::u16string windows = xp ? u"C:\\WINDOWS" : u"C:\\Windows";
    // derived builds a path under another folder's current value, so overriding appdata in
    // machine.ini also moves the Vista programs and quick_launch defaults; if the base is set
    // empty, the derived folder is missing too.
    auto derived = [](Folder base, std::u16string_view tail) -> std::optional<std::u16string> {
        auto root = lookup(base);
        if (!root) {
            return std::nullopt;
        }
        return *root + std::u16string(tail);
    };
    switch (folder) {
        case Folder::programs:
            if (xp) {
                return profile + u"\\Start Menu\\Programs";
            }
            // Example for user "test" with no overrides:
            // C:\Users\test\AppData\Roaming\Microsoft\Windows\Start Menu\Programs.
            return derived(Folder::appdata, u"\\Microsoft\\Windows\\Start Menu\\Programs");
        case Folder::desktop:
            return profile + u"\\Desktop";
        case Folder::common_programs:
            return xp ? all_users + u"\\Start Menu\\Programs"
                      : u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
        case Folder::common_desktop:
            return xp ? all_users + u"\\Desktop" : u"C:\\Users\\Public\\Desktop";
        case Folder::appdata:
            return profile + (xp ? u"\\Application Data" : u"\\AppData\\Roaming");
        case Folder::local_appdata:
            return profile + (xp ? u"\\Local Settings\\Application Data" : u"\\AppData\\Local");
        case Folder::common_appdata:
            return xp ? all_users + u"\\Application Data" : u"C:\\ProgramData";
        case Folder::windows:
            return windows;
        case Folder::system:
            return windows + u"\\system32";
        case Folder::program_files:
            return u"C:\\Program Files";
        case Folder::common_documents:
            return xp ? all_users + u"\\Documents" : u"C:\\Users\\Public\\Documents";
        case Folder::program_data:
            return u"C:\\ProgramData";
        case Folder::local_appdata_low:
            return profile + u"\\AppData\\LocalLow";
        case Folder::quick_launch:
            return derived(Folder::appdata, u"\\Microsoft\\Internet Explorer\\Quick Launch");
        case Folder::public_folder:
            return u"C:\\Users\\Public";
        case Folder::temp:
            if (xp) {
                return profile + u"\\Local Settings\\Temp";
            }
            // On Vista and later this is the local appdata value plus "\Temp", e.g.
            // C:\Users\test\AppData\Local\Temp.
            return derived(Folder::local_appdata, u"\\Temp");
    }
    // Reached only for a value outside the enum.
    return std::nullopt;
}

// The folder's Windows path without a trailing backslash; nothing when
// machine.ini sets it empty (the machine lacks it).
std::optional<std::u16string> lookup(Folder folder) {
    const FolderInfo *info = info_of(folder);
    // A key missing from [folders] uses the default; a key that is present but empty means the
    // machine has no such folder.
    auto value = machine_ini()->value("folders", info->key);
    if (!value) {
        return default_of(folder);
    }
    std::u16string path = to_utf16(*value);
    // Trailing slashes are trimmed only past three units, so "D:\Data\\" becomes "D:\Data" while a
    // drive root "C:\" keeps its backslash.
    while (path.size() > 3 && (path.back() == u'\\' || path.back() == u'/')) {
        path.pop_back();
    }
    if (path.empty()) {
        return std::nullopt;
    }
    return path;
}

// Creates the folder and its parents; false (last error set) when it cannot.
bool ensure_folder(const std::u16string &win) {
    auto path = resolve_path(win);
    if (!path) {
        return false;
    }
    struct stat st;
    // An existing directory needs nothing; a file in the way fails with 80.
    if (::stat(path->host.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_FILE_EXISTS);
            return false;
        }
        return true;
    }
    // Checked only when something must be created, so asking for a folder that already exists is
    // not refused.
    if (refuse_read_only(*path, "SHGetFolderPathW")) {
        return false;
    }
    const std::string &host = path->host;
    // Each '/' after the first character ends a prefix to create, and the end of the string ends
    // the last one: "/a/b" gives mkdir("/a") then mkdir("/a/b"). EEXIST is expected for parents
    // that are already present.
    for (size_t i = 1; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '/') {
            std::string prefix = host.substr(0, i);
            if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
                set_last_error_from_errno(errno, prefix);
                return false;
            }
        }
    }
    return true;
}

// The folder for a caller: looked up, resolved to its stored form, created.
std::optional<std::u16string> provide(Folder folder) {
    auto win = lookup(folder);
    if (!win) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    if (!ensure_folder(*win)) {
        return std::nullopt;
    }
    // Resolved again after creation, so the caller gets resolve_path's stored Windows form rather
    // than the ini or default text.
    auto path = resolve_path(*win);
    if (!path) {
        return std::nullopt;
    }
    return path->win;
}

// GetTempPathW and the directory calls: the length without the NUL when it
// fits, else the size needed with it.
DWORD give_path(const std::u16string &path, LPWSTR buffer, DWORD size) {
    // size counts the NUL: a 10-unit path with size 10 returns 11 and copies nothing, while size
    // 11 copies it and returns 10.
    if (buffer == nullptr || size <= path.size()) {
        return static_cast<DWORD>(path.size() + 1);
    }
    std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    return static_cast<DWORD>(path.size());
}

}  // namespace

// Known folders exist from major version 6 on; earlier versions get E_NOTIMPL from
// SHGetKnownFolderPath.
bool shell_has_known_folders() {
    return os_version().major >= 6;
}

// Unlike provide, this neither creates the folder nor resolves the path, and it sets no last error
// when the folder is missing.
std::optional<std::u16string> standard_folder(int csidl) {
    auto folder = folder_of_csidl(csidl);
    return folder ? lookup(*folder) : std::nullopt;
}

std::optional<std::u16string> roaming_folder() {
    return provide(Folder::appdata);
}

}  // namespace compat

using compat::Folder;

HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath) {
    (void)hwnd;
    if (pszPath == nullptr) {
        return E_INVALIDARG;
    }
    // Cleared first so every failure after this point leaves an empty string.
    pszPath[0] = 0;
    // CSIDL_FLAG_CREATE is stripped for the lookup; provide creates the folder whether or not the
    // flag was set.
    auto folder = compat::folder_of_csidl(csidl & ~CSIDL_FLAG_CREATE);
    // Only the caller's own current paths are served: there must be no token, and dwFlags must be
    // SHGFP_TYPE_CURRENT.
    if (!folder || hToken != nullptr || dwFlags != SHGFP_TYPE_CURRENT) {
        return E_INVALIDARG;
    }
    if (!compat::require_machine_root()) {
        return HRESULT_FROM_WIN32(ERROR_NOT_READY);
    }
    auto path = compat::provide(*folder);
    if (!path) {
        return E_FAIL;
    }
    // The path and its NUL must fit in MAX_PATH units.
    if (path->size() >= MAX_PATH) {
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
    std::memcpy(pszPath, path->c_str(), (path->size() + 1) * sizeof(char16_t));
    return S_OK;
}

BOOL SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate) {
    HRESULT hr =
        SHGetFolderPathW(hwnd, csidl | (fCreate ? CSIDL_FLAG_CREATE : 0), nullptr, 0, pszPath);
    return SUCCEEDED(hr) ? TRUE : FALSE;
}

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD dwFlags, HANDLE hToken, PWSTR *ppszPath) {
    if (ppszPath == nullptr) {
        return E_INVALIDARG;
    }
    *ppszPath = nullptr;
    if (!compat::shell_has_known_folders()) {
        return E_NOTIMPL;
    }
    if (dwFlags != 0 || hToken != nullptr) {
        return E_INVALIDARG;
    }
    struct Known {
        const KNOWNFOLDERID *id;
        Folder folder;
    };
    // Only these five IDs are answered; any other gives file-not-found.
    const Known known[] = {
        {&FOLDERID_ProgramData, Folder::program_data},
        {&FOLDERID_LocalAppDataLow, Folder::local_appdata_low},
        {&FOLDERID_RoamingAppData, Folder::appdata},
        {&FOLDERID_QuickLaunch, Folder::quick_launch},
        {&FOLDERID_Public, Folder::public_folder},
    };
    for (const auto &k : known) {
        if (*k.id != rfid) {
            continue;
        }
        if (!compat::require_machine_root()) {
            return HRESULT_FROM_WIN32(ERROR_NOT_READY);
        }
        auto path = compat::provide(k.folder);
        if (!path) {
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        }
        size_t bytes = (path->size() + 1) * sizeof(char16_t);
        // The caller owns this copy and frees it with CoTaskMemFree.
        auto *copy = static_cast<PWSTR>(CoTaskMemAlloc(bytes));
        if (copy == nullptr) {
            return E_OUTOFMEMORY;
        }
        std::memcpy(copy, path->c_str(), bytes);
        *ppszPath = copy;
        return S_OK;
    }
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
    if (!compat::require_machine_root()) {
        return 0;
    }
    auto path = compat::provide(Folder::temp);
    if (!path) {
        return 0;
    }
    // The temp path is returned with a trailing backslash, which counts in the length give_path
    // reports.
    return compat::give_path(*path + u"\\", lpBuffer, nBufferLength);
}

DWORD GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    if (!compat::require_machine_root()) {
        return 0;
    }
    auto path = compat::provide(Folder::windows);
    // Like any other folder, the windows and system folders are created if they are missing.
    return path ? compat::give_path(*path, lpBuffer, uSize) : 0;
}

DWORD GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    if (!compat::require_machine_root()) {
        return 0;
    }
    auto path = compat::provide(Folder::system);
    return path ? compat::give_path(*path, lpBuffer, uSize) : 0;
}
