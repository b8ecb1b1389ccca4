// The installer program's start-up, payload threads and message loop.
#include "bootstrap.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "archive7z.h"
#include "kqwin32/windows.h"
#include "kqwin32/winsock.h"

namespace kqsetup {
namespace {

// HKLM key whose InstallPath value GetDefaultInstallDir takes as the install folder when it holds
// an absolute drive path.
constexpr char16_t kUninstallKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelmoraCustom";
// persist_compatibility writes a DWORD of 1 under this key, named by the full path of the running
// executable.
constexpr char16_t kPersistedKey[] =
    u"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Compatibility "
    u"Assistant\\Persisted";
// Loaded in this order from the program folder before the engine DLL, each load's result ignored;
// every name fits the 20-character row with its terminator.
constexpr char16_t kEngineLibraries[][20] = {u"libexpat.dll",  u"libpng13.dll",     u"DARAVI.dll",
                                             u"ROZivodid.dll", u"ZUVudUzavaru.dll", u"DIDI.dll",
                                             u"zlib1.dll"};

using RunFn = int (*)(const char16_t *, const char16_t *, const char16_t *);
using ReleaseFn = int (*)();

// The payload threads' copy of the temp folder.
std::u16string g_payload_temp_folder;

// Starts at MAX_PATH and multiplies by four on truncation (n equal to the buffer size): 260, 1040,
// 4160, 16640 characters; after four truncated tries it returns an empty string.
std::u16string own_path() {
    std::vector<char16_t> buffer(MAX_PATH);
    for (int tries = 0; tries < 4; ++tries) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n < buffer.size()) {
            return std::u16string(buffer.data(), n);
        }
        buffer.resize(buffer.size() * 4);
    }
    return {};
}

std::u16string own_version() {
    const std::u16string path = own_path();
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    std::vector<unsigned char> block(size);
    VS_FIXEDFILEINFO *info = nullptr;
    UINT length = 0;
    char buffer[64] = "0.0.0.0";
    if (size != 0 && GetFileVersionInfoW(path.c_str(), 0, size, block.data()) != FALSE &&
        VerQueryValueW(block.data(), u"\\", reinterpret_cast<void **>(&info), &length) != FALSE &&
        info != nullptr) {
        snprintf(buffer, sizeof buffer, "%d.%d.%d.%d", HIWORD(info->dwFileVersionMS),
                 LOWORD(info->dwFileVersionMS), HIWORD(info->dwFileVersionLS),
                 LOWORD(info->dwFileVersionLS));
    }
    return compat::to_utf16(buffer);
}

bool is_folder(const std::u16string &path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// "X:\..." or "X:/...": an empty or relative path would put the install and
// its pre-install folder at a drive root or below the current folder.
bool is_absolute(std::u16string_view path) {
    // "C:\x" and "c:/x" pass; "C:", "C:x", "\\server\share" and "" fail, so only a drive-letter
    // path with a separator is accepted.
    return path.size() >= 3 &&
           ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')) &&
           path[1] == u':' && (path[2] == u'\\' || path[2] == u'/');
}

// Writes nothing when GetVersionExW fails, on a non-NT platform, or when the major version is 5 or
// lower.
void persist_compatibility() {
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (GetVersionExW(&version) == FALSE || version.dwMajorVersion <= 5 ||
        version.dwPlatformId != VER_PLATFORM_WIN32_NT) {
        return;
    }
    const std::u16string path = own_path();
    DWORD one = 1;
    SHSetValueW(HKEY_CURRENT_USER, kPersistedKey, path.c_str(), REG_DWORD, &one, sizeof one);
}

// False when another installer holds the mutex.
bool take_single_instance(BootstrapState &state) {
    // Created at once, not opened first: two installers started together
    // would both find nothing to open.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, kSetupMutex);
    // An existing mutex still yields a handle, which is closed here; a null handle from a failed
    // create is stored and the install goes on.
    if (mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        MessageBoxW(nullptr, u"安装程序已经运行！", u"安装程序", MB_OK);
        return false;
    }
    state.mutex = mutex;
    return true;
}

// GetTempPathW returns 0 on failure and the needed size when the path does not fit; both give an
// empty prefix here. The temp path ends with a backslash, so the name and version follow directly,
// and a creation failure is not checked.
void make_temp_folder(BootstrapState &state) {
    char16_t temp[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    state.temp_folder =
        std::u16string(temp, n <= MAX_PATH ? n : 0) + u"kqvelmoraInstall" + own_version();
    SHCreateDirectoryExW(nullptr, state.temp_folder.c_str(), nullptr);
}

bool enough_free_space(const BootstrapState &state) {
    ULARGE_INTEGER available{};
    ULARGE_INTEGER total{};
    ULARGE_INTEGER free_bytes{};
    // A failed query counts as enough space: only a known free size below kLeastFreeBytes stops
    // the install.
    if (GetDiskFreeSpaceExW(state.temp_folder.c_str(), &available, &total, &free_bytes) == FALSE ||
        free_bytes.QuadPart >= kLeastFreeBytes) {
        return true;
    }
    MessageBoxW(nullptr, u"系统目录的剩余空间不足，请清理后再次安装！", u"错误", MB_OK);
    return false;
}

// Points into the executable's loaded resource; nothing here frees it.
struct Payload {
    const void *data = nullptr;
    size_t size = 0;
};

bool load_payload(const char16_t *type, const char16_t *name, WORD language, Payload *out) {
    // FindResourceExW takes type before name, FindResourceW name before type; a language of 0
    // accepts the resource in any language.
    HRSRC info = language != 0 ? FindResourceExW(nullptr, type, name, language)
                               : FindResourceW(nullptr, name, type);
    if (info == nullptr) {
        return false;
    }
    HGLOBAL loaded = LoadResource(nullptr, info);
    const void *bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    DWORD size = SizeofResource(nullptr, info);
    if (bytes == nullptr || size == 0) {
        return false;
    }
    *out = {bytes, size};
    return true;
}

// Returns true once the archive opens, whatever the extraction and write results; only a missing
// resource or a failed open shows the message.
bool extract_install_ui(const BootstrapState &state) {
    Payload payload;
    DWORD slot = 0;
    if (!load_payload(u"INSTALLUI", MAKEINTRESOURCEW(kEnginePayloadId), kPayloadLanguage,
                      &payload) ||
        Archive7zOpen(&slot, payload.data, payload.size, 0, 0) != 0) {
        MessageBoxW(nullptr, kPayloadFailedText, kPayloadFailedText, MB_OK);
        return false;
    }
    // Entries that fail are skipped; the layer ends its walk after a fatal one.
    const char16_t *path = nullptr;
    do {
        // Reset before each call so that a call leaving path unset ends the walk instead of
        // repeating the last path.
        path = nullptr;
        Archive7zExtractNext(slot, &path);
    } while (path != nullptr);
    SHCreateDirectoryExW(nullptr, state.temp_folder.c_str(), nullptr);
    Archive7zSetOutputFolder(slot, state.temp_folder.c_str(), state.temp_folder.size());
    std::u16string error;
    Archive7zWriteAll(slot, &error);
    Archive7zClose(slot);
    return true;
}

struct PayloadJob {
    Payload payload;
    WORD id = 0;
    std::u16string temp_folder;
    DWORD creator = 0;
};

// Owns its job through the unique_ptr. Any other error reopens the slot with a final argument of 1
// and sets failed, so nothing is written; only the product payload is written, to the pre-install
// folder, and signals the ready event.
unsigned payload_thread(void *parameter) {
    std::unique_ptr<PayloadJob> job(static_cast<PayloadJob *>(parameter));
    DWORD slot = 0;
    if (Archive7zOpen(&slot, job->payload.data, job->payload.size, 0, 0) != 0) {
        return 0;
    }
    bool failed = false;
    for (;;) {
        const char16_t *path = nullptr;
        HRESULT rc = Archive7zExtractNext(slot, &path);
        if (rc == kArchive7zWriteError && job->id == kProductPayloadId) {
            // More than this process can hold: no retry could bring the
            // ready event, and the engine would wait at 2500 for good.
            MessageBoxW(nullptr, kPayloadFailedText, kPayloadFailedText, MB_OK);
            TerminateProcess(GetCurrentProcess(), 1);
            return 1;
        }
        if (rc != 0) {
            Archive7zClose(slot);
            Archive7zOpen(&slot, job->payload.data, job->payload.size, 0, 1);
            failed = true;
            break;
        }
        if (path == nullptr) {
            break;
        }
    }
    // Read from this thread without a lock; InitBootstrap sets it before any payload thread is
    // started.
    const std::u16string &pre_install = bootstrap_state().pre_install_folder;
    if (job->id == kProductPayloadId && !failed && !pre_install.empty() &&
        Archive7zSetOutputFolder(slot, pre_install.c_str(), pre_install.size()) == 0) {
        std::u16string error;
        if (Archive7zWriteAll(slot, &error) == 0) {
            // Its existence is the signal: the handle stays open for good.
            const std::u16string name =
                kReadyEventFormat + compat::to_utf16(std::to_string(job->id));
            CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        }
    }
    Archive7zClose(slot);
    return 0;
}

// The job passes to the thread only once _beginthreadex succeeds; on failure the unique_ptr frees
// it. The handle is closed at once, so the thread is never joined.
HRESULT start_payload_thread(const char16_t *type, WORD id) {
    auto job = std::make_unique<PayloadJob>();
    if (!load_payload(type, MAKEINTRESOURCEW(id), 0, &job->payload)) {
        return E_FAIL;
    }
    job->id = id;
    job->temp_folder = g_payload_temp_folder;
    job->creator = GetCurrentThreadId();
    uintptr_t thread = _beginthreadex(nullptr, 0, payload_thread, job.get(), 0, nullptr);
    if (thread == 0) {
        return E_FAIL;
    }
    job.release();
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    return S_OK;
}

BOOL on_product_payload(HMODULE /*module*/, LPCWSTR type, LPWSTR name, LONG_PTR /*context*/) {
    // Returning FALSE ends EnumResourceNamesW, so a string-named resource or a failed thread start
    // leaves every later payload unstarted.
    if (!IS_INTRESOURCE(name)) {
        return FALSE;
    }
    const WORD id = static_cast<WORD>(reinterpret_cast<uintptr_t>(name));
    return start_payload_thread(type, id) == S_OK ? TRUE : FALSE;
}

int load_engine_and_run(BootstrapState &state, const char16_t *command_line) {
    const std::u16string program = state.temp_folder + u"\\Program\\";
    // "Program" and "program" name the same folder on the case-insensitive file system; the
    // current folder is set there as well.
    SetCurrentDirectoryW(program.c_str());
    const std::u16string folder = state.temp_folder + u"\\program\\";
    for (const char16_t *name : kEngineLibraries) {
        LoadLibraryW((folder + name).c_str());
    }
    HMODULE engine = LoadLibraryW((folder + u"KQVelmoraSetupUI.dll").c_str());
    auto run = engine != nullptr ? reinterpret_cast<RunFn>(GetProcAddress(engine, "Run")) : nullptr;
    // Exit code 4 when the engine does not load or lacks Run; ReleaseUI may be absent and stays
    // null then. Run's own result is dropped.
    if (run == nullptr) {
        return 4;
    }
    state.release_ui = reinterpret_cast<ReleaseFn>(GetProcAddress(engine, "ReleaseUI"));
    const std::u16string install = GetDefaultInstallDir();
    run(state.temp_folder.c_str(), install.c_str(), command_line);
    return 0;
}

}  // namespace

BootstrapState &bootstrap_state() {
    // Constructed on first call; the payload threads reach it through this function.
    static BootstrapState state;
    return state;
}

std::u16string GetDefaultInstallDir() {
    char16_t value[256] = {};
    DWORD type = 0;
    DWORD size = sizeof value;
    if (SHGetValueW(HKEY_LOCAL_MACHINE, kUninstallKey, u"InstallPath", &type, value, &size) ==
        ERROR_SUCCESS) {
        // size counts bytes: 42 bytes give 21 UTF-16 units, including the terminator trimmed on
        // the next line; the cap of 255 keeps the last buffer unit zero.
        std::u16string text(value, std::min<size_t>(size / 2, 255));
        text.resize(std::char_traits<char16_t>::length(text.c_str()));
        if (is_absolute(text)) {
            return text;
        }
    }
    char16_t program_files[MAX_PATH] = {};
    char16_t combined[MAX_PATH] = {};
    // Fallback: the Program Files folder joined with "kqvelmora".
    SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, 0, program_files);
    PathCombineW(combined, program_files, u"kqvelmora");
    return combined;
}

// A path that does not exist counts as deleted. Returns true only when the folder is gone
// afterwards; the results of the single deletions are not checked.
bool DeleteTreeForce(const std::u16string &folder) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return true;
    }
    // A link at the top is removed itself, never entered.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                    ? RemoveDirectoryW(folder.c_str())
                    : DeleteFileW(folder.c_str())) != FALSE;
    }
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW((folder + u"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::u16string name = found.cFileName;
            if (name == u"." || name == u"..") {
                continue;
            }
            const std::u16string child = folder + u"\\" + name;
            const DWORD bits = found.dwFileAttributes;
            if ((bits & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                (bits & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                // Recursion's result is ignored; the final existence check catches any leftovers.
                DeleteTreeForce(child);
            } else if ((bits & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                // A link goes by itself; what it points at stays.
                if ((bits & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                    RemoveDirectoryW(child.c_str());
                } else {
                    DeleteFileW(child.c_str());
                }
            } else {
                // DeleteFileW fails on a read-only file, so the attribute is cleared first.
                if ((bits & FILE_ATTRIBUTE_READONLY) != 0) {
                    SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                }
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(find, &found) != FALSE);
        FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
    return GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES;
}

void PreparePreInstallFolder(BootstrapState &state) {
    // E.g. "C:\Program Files\kqvelmora" gives "C:\Program Files\kqvelmora-preInstall".
    std::u16string folder = GetDefaultInstallDir() + u"-preInstall";
    if (is_folder(folder)) {
        DeleteTreeForce(folder);
    }
    if (is_folder(folder)) {
        // A folder that survives deletion leaves pre_install_folder empty, and the product payload
        // is then extracted but not written.
        folder.clear();
    } else {
        int error = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
        if (error != ERROR_SUCCESS && error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
            // One retry after a second; its result is not checked, and the folder is recorded and
            // hidden either way.
            Sleep(1000);
            SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
        }
    }
    if (!folder.empty()) {
        SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_HIDDEN);
        state.pre_install_folder = folder;
    }
}

// Exit codes: 1 another installer runs, 2 too little space, 5 UI payload unreadable, 4 no engine
// entry point, 0 after Run returns. The pre-install folder and the threads' temp folder copy are
// set before EnumResourceNamesW starts the payload threads.
int InitBootstrap(const char16_t *command_line) {
    BootstrapState &state = bootstrap_state();
    persist_compatibility();
    if (!take_single_instance(state)) {
        return 1;
    }
    make_temp_folder(state);
    if (!enough_free_space(state)) {
        return 2;
    }
    PreparePreInstallFolder(state);
    g_payload_temp_folder = state.temp_folder;
    if (!extract_install_ui(state)) {
        return 5;
    }
    EnumResourceNamesW(nullptr, u"INSTALL7Z", on_product_payload, 0);
    WSADATA wsa{};
    // Requests Winsock 2.2; the result is not checked.
    WSAStartup(0x0202, &wsa);
    return load_engine_and_run(state, command_line);
}

int RunBootstrap(const char16_t * /*parameters*/) {
    // The parameters are ignored; the process's own command line is passed on.
    if (InitBootstrap(GetCommandLineW()) != 0) {
        // Ended here, not by returning: payload threads may still be
        // unpacking, and returning would run the static destructors under them.
        TerminateProcess(GetCurrentProcess(), 1);
        return 1;
    }
    MSG msg{};
    for (;;) {
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        // 0 means WM_QUIT and -1 an error; either ends the loop.
        if (got == 0 || got == -1) {
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    const BootstrapState &state = bootstrap_state();
    if (state.release_ui != nullptr) {
        state.release_ui();
    }
    // The last message's wParam, the quit code when the loop ended on WM_QUIT, becomes the
    // process's exit code.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(msg.wParam));
    return static_cast<int>(msg.wParam);
}

}  // namespace kqsetup
