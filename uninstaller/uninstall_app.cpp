/*
 * Holds the OS version tests, the AppCompat registry values, file version text and the
 * application's start-up and end. Run takes a named mutex, sets the own, engine and skin folders
 * and checks disk space. It then unpacks the skin package, loads the engine libraries and
 * registers the script objects. Interactive runs load the "uninstall" skin, whose scripts drive
 * the rest; silent runs start the worker at once. The worker's sent messages arrive in
 * OnUninstallNotify, which fans them out to the listeners on the UI thread. Quit empties the
 * temporary copy's folder, stops the statistics sender and ends the process.
 */
#include "uninstall_app.h"

#include <cstdio>
#include <cstdlib>

#include "file_removal.h"
#include "fs/dir_utility.h"
#include "kqui.h"
#include "lua_objects.h"
#include "mini_unzip.h"
#include "paths/quillon_path.h"
#include "script/script_error_box.h"
#include "statistics_sender.h"
#include "util/file_version.h"
#include "util/module_path.h"
#include "util/path.h"

namespace {

constexpr char16_t kPersistedKey[] =
    u"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Compatibility "
    u"Assistant\\Persisted";

// Returns null for a null module, so each caller tests one pointer whether the library or the
// entry is absent.
template <class F>
F Entry(HMODULE module, const char *name) {
    return module != nullptr ? reinterpret_cast<F>(GetProcAddress(module, name)) : nullptr;
}

}  // namespace

bool UninstallIsVistaOrLater() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    // Example: 6.0 or 6.1 give true, 5.1 gives false; a failed query gives false.
    return GetVersionExW(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT &&
           info.dwMajorVersion > 5;
}

bool UninstallIsVersion(DWORD major, DWORD minor) {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    return GetVersionExW(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT &&
           info.dwMajorVersion == major && info.dwMinorVersion == minor;
}

void WriteCompatibilityValues() {
    const std::u16string exe = kq::get_current_exe_path();
    if (exe.empty()) {
        return;
    }
    const DWORD one = 1;
    SHSetValueW(HKEY_CURRENT_USER, kPersistedKey, exe.c_str(), REG_DWORD, &one, sizeof one);
    uint64_t size = 0;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(exe.c_str(), GetFileExInfoStandard, &data)) {
        // Only the low 32 bits of the size are used; example: 0x1A2B3 bytes gives "SIGN.IE=01a2b3
        // uninstall.exe", with lower-case hex after a literal "0".
        size = data.nFileSizeLow;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(size));
    const std::u16string sign =
        u"SIGN.IE=0" + compat::to_utf16(hex) + u" " + kq::get_file_name(exe);
    SHSetValueW(HKEY_CURRENT_USER, kPersistedKey, sign.c_str(), REG_DWORD, &one, sizeof one);
}

std::u16string FileVersionText(const std::u16string &path) {
    kq::version_parts v;
    if (!kq::get_file_version(path, v)) {
        return {};
    }
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", v.major, v.minor, v.build, v.revision);
    return compat::to_utf16(text);
}

CUninstallApplication &CUninstallApplication::GetInstance() {
    static CUninstallApplication *app = new CUninstallApplication;
    return *app;
}

bool CUninstallApplication::IsSilent() const {
    return compat::equal_without_case(m_silent, u"/S");
}

void CUninstallApplication::SetOwnDir(std::u16string dir) {
    m_own_dir = TrimTrailingBackslashes(std::move(dir));
    m_engine_dir = m_own_dir;
    CombinePath(m_skin_dir, m_own_dir, u"skp");
}

int CUninstallApplication::Run(std::u16string_view /*command_line*/) {
    // Created, then tested: two copies started together cannot both pass.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, kUninstallMutexName);
    if (mutex == nullptr) {
        return 1;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return 1;
    }
    m_mutex = mutex;

    SetOwnDir(kq::get_current_exe_dir());

    ULARGE_INTEGER free_to_caller{};
    const std::u16string exe = kq::get_current_exe_path();
    WIN32_FILE_ATTRIBUTE_DATA data{};
    uint64_t own_size = 0;
    // Both halves of the size are used here, unlike the signature value.
    if (GetFileAttributesExW(exe.c_str(), GetFileExInfoStandard, &data)) {
        own_size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    }
    // Example: an own executable of 3 MB needs at least 3 MB free to the caller on the own
    // folder's drive, else Run returns 1 and the process ends.
    if (!GetDiskFreeSpaceExW(m_own_dir.c_str(), &free_to_caller, nullptr, nullptr) ||
        free_to_caller.QuadPart < own_size) {
        return 1;
    }

    // Extraction must come first: the engine libraries are loaded from the own folder and the skin
    // search path points at its "skp" folder.
    ExtractSkinPackage();
    UiEngineLoader();

    // The script objects must be registered before a skin loads, since the skin's scripts use
    // them.
    KQLRT_ENV *env = KQLRT_GetEnv(0);
    RegisterUninstallObjects(env);
    KQLRT_ReleaseEnv(env);
    KQLRT_ErrorHandle(&kq::OnScriptError);

    if (!IsSilent()) {
        auto load = Entry<int (*)(const char *)>(m_didi, "DIDI_LoadSKP");
        // A missing DIDI library or entry is reported as UNINSTALL_E_NOT_FOUND, which is non-zero
        // and so also shows the message box.
        int result = load != nullptr ? load("uninstall") : static_cast<int>(UNINSTALL_E_NOT_FOUND);
        if (result != 0) {
            MessageBoxW(nullptr, u"LoadSKP UninstallSkp失败", u"错误", MB_OK);
        }
        return result;
    }
    // Silent runs have no skin to start the work, so the worker starts here; its result is not
    // checked.
    StartWorker();
    return 0;
}

void CUninstallApplication::ExtractSkinPackage() {
    bool unpacked = false;
    // A resource's memory belongs to the module, so nothing loaded here is freed.
    HRSRC resource = FindResourceW(nullptr, MAKEINTRESOURCEW(204), u"ZIP");
    if (resource != nullptr) {
        HGLOBAL loaded = LoadResource(nullptr, resource);
        const void *bytes = LockResource(loaded);
        const DWORD size = SizeofResource(nullptr, resource);
        const std::u16string zip = m_own_dir + u"\\UninstallSkp.zip";
        // CREATE_ALWAYS replaces a package left by an earlier run; the file is opened even when
        // the resource bytes are null, hence the separate close below.
        HANDLE file = CreateFileW(zip.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (bytes != nullptr && file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            bool whole = WriteFile(file, bytes, size, &written, nullptr) && written == size;
            CloseHandle(file);
            if (whole) {
                // Unpacked only after a complete write, with both paths converted to the ANSI code
                // page for the unzipper.
                unpacked = mini_unzip_dll(compat::utf16_to_ansi(zip).c_str(),
                                          compat::utf16_to_ansi(m_own_dir).c_str()) == 0;
            }
        } else if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
    }
    if (!unpacked) {
        MessageBoxW(nullptr, u"释放UninstallSkp失败", u"错误", MB_OK);
    }
}

HRESULT CUninstallApplication::UiEngineLoader() {
    HRESULT result = S_OK;
    const std::u16string saved = kq::get_current_working_directory();
    // The working folder is switched during the loads, so the libraries' own dependencies can also
    // be found there, then restored.
    SetCurrentDirectoryW(m_engine_dir.c_str());
    auto load = [&](const char16_t *name) -> HMODULE {
        HMODULE module = LoadLibraryW((m_engine_dir + u"\\" + name).c_str());
        if (module == nullptr) {
            // Every failure overwrites result, so the last failing library's code is returned
            // while the later loads still run.
            result = GetLastError() == ERROR_MOD_NOT_FOUND ? UNINSTALL_E_NOT_FOUND
                                                           : UNINSTALL_E_LOAD_FAILED;
        }
        return module;
    };
    m_daravi = load(u"DARAVI.dll");
    m_rozivodid = load(u"ROZivodid.dll");
    m_didi = load(u"DIDI.dll");
    SetCurrentDirectoryW(saved.c_str());

    KQ_GRAPHIC_PARAM param{};
    if (auto prepare = Entry<int (*)(KQ_GRAPHIC_PARAM *)>(m_rozivodid, "KQ_PrepareGraphicParam")) {
        prepare(&param);
    }
    // Set to 0 after KQ_PrepareGraphicParam has filled the structure and before KQ_InitGraphicLib
    // reads it.
    param.fields[0] = 0;
    if (auto init = Entry<int (*)(KQ_GRAPHIC_PARAM *)>(m_rozivodid, "KQ_InitGraphicLib")) {
        init(&param);
    }
    if (auto free_type = Entry<int (*)(int)>(m_rozivodid, "KQ_SetFreeTypeEnabled")) {
        free_type(1);
    }
    // Each initialisation step is skipped when its library or entry is missing; none of their
    // results is checked.
    if (auto fs = Entry<int (*)()>(m_daravi, "KQFS_Init")) {
        fs();
    }
    if (auto loader = Entry<int (*)(int)>(m_didi, "DIDI_InitLoader")) {
        loader(0);
    }
    if (auto add = Entry<int (*)(const WCHAR *)>(m_didi, "DIDI_AddSKPSearchPath")) {
        add(m_skin_dir.c_str());
    }
    return result;
}

HRESULT CUninstallApplication::StartWorker() {
    if (m_hWnd == nullptr) {
        // The window is made once, hidden, on the calling thread; m_target then lets Notify's
        // SendMessageW reach it, blocking the worker until this thread handles each report.
        Create(GetDesktopWindow(), RECT{}, nullptr, 0x56000000);
        ShowWindow(SW_HIDE);
        m_target = m_hWnd;
    }
    return StartWorkerThread(m_install_dir);
}

LRESULT CUninstallApplication::OnUninstallNotify(UINT, WPARAM wParam, LPARAM lParam, BOOL &) {
    // A copy: a listener may add another while the list is walked.
    const std::vector<IUninstallEvent *> listeners = m_listeners;
    // Unknown kinds are ignored, and the answer from OnUninstallMessage is discarded.
    for (IUninstallEvent *listener : listeners) {
        switch (wParam) {
            case UNINSTALL_NOTIFY_BEGIN:
                listener->OnUninstallBegin();
                break;
            case UNINSTALL_NOTIFY_PROGRESS:
                listener->OnUninstallProgress(static_cast<int>(lParam), 0);
                break;
            case UNINSTALL_NOTIFY_FINISH:
                listener->OnUninstallFinish(0);
                break;
            case UNINSTALL_NOTIFY_MESSAGE: {
                int answer = 0;
                listener->OnUninstallMessage(nullptr, static_cast<int>(lParam), 0, &answer);
                break;
            }
            default:
                break;
        }
    }
    return 0;
}

void CUninstallApplication::Quit(bool flag) {
    if (flag && UninstallIsVistaOrLater()) {
        WriteCompatibilityValues();
    }
    // Only the temporary copy's own folder is ever emptied: a copy started
    // with "-uninstallpath" from anywhere else (a download folder, the
    // install folder, a build tree) leaves its folder alone.
    char16_t temp[MAX_PATH] = {};
    // n of 0 means failure and n of MAX_PATH or more means the buffer was too small; both skip the
    // removal.
    DWORD n = GetTempPathW(MAX_PATH, temp);
    if (n > 0 && n < MAX_PATH && !m_own_dir.empty() && !IsUnsafeTreeRoot(m_own_dir) &&
        IsSameOrBelow(m_own_dir, std::u16string(temp) + u"KQVelmoraUninstall")) {
        RemoveFolderRow(m_own_dir, {}, true, true);
    }
    // Queued statistics get their chance to be sent before the process is terminated.
    StatisticsSender::GetInstance().Stop();
    TerminateProcess(GetCurrentProcess(), 0);
    std::_Exit(0);
}
