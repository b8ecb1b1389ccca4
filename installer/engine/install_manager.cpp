/*
 * Runs the installation from a hidden window on the UI thread. Start arms a 100 ms poll timer; the
 * timer raises progress until the named ready event for payload 203 exists, then starts one worker
 * thread. That thread runs RunWorker, which takes the delete, copy, move, shortcut, firewall and
 * registry steps from the install tables and expands the variables in each row first. The worker
 * reports back only by posting WM_INSTALL_PROGRESS and WM_INSTALL_STATE to the window, whose
 * handlers call the listeners on the UI thread. Progress runs from 0 to 10000. m_state is atomic
 * because the worker also writes it directly.
 */
#include "install_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "install_tables.h"
#include "paths/quillon_path.h"
#include "paths/string_table.h"
#include "paths/variable_table.h"
#include "shell_links.h"
#include "util/file_version.h"
#include "util/module_path.h"

namespace {

// The product payload's id, the same as kProductPayloadId in the bootstrap. OnPollTimer appends it
// to the ready-event prefix, giving that prefix followed by "203".
constexpr DWORD kEventId = 203;

// Passes this function's own address, so the module found is the one holding this code (the engine
// library), not the program that loaded it. The unchanged-refcount flag means the handle needs no
// FreeLibrary.
HINSTANCE module_of_this_code() {
    HMODULE module = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&module_of_this_code), &module);
    return module;
}

// Kept when the library loads, as its entry point does on Windows.
const HINSTANCE g_module = module_of_this_code();

// Takes its copy by value. Path variables are expanded first and string variables second, so a row
// such as "${KQInstall}\\Program" is a real folder before it is used.
std::u16string expanded(std::u16string text) {
    CVariableTable::GetInstance().ExpandPathVariables(text);
    ExpandStringVariables(text);
    return text;
}

// OLE, which includes COM, is initialised on this thread because the worker creates shell links
// through CoCreateInstance, and COM must be initialised on each calling thread.
unsigned WINAPI install_worker_thread(void *context) {
    OleInitialize(nullptr);
    static_cast<InstallManager *>(context)->RunWorkerThread();
    return 0;
}

// Plain concatenation with no separator added, so every tail passed here starts with a backslash.
std::u16string join(const std::u16string &folder, std::u16string_view tail) {
    std::u16string out = folder;
    out += tail;
    return out;
}

}  // namespace

// The window exists to own the poll timer and to receive the worker's posted messages on the
// thread that created it.
InstallManager::InstallManager() {
    Create(GetDesktopWindow(), RECT{}, nullptr, WS_CHILD);
    ShowWindow(SW_HIDE);
}

InstallManager::~InstallManager() {
    // The program keeps its manager for good; anyone else waits (bounded)
    // for a worker still finishing.
    for (int i = 0; i < 6000 && m_worker_running.load(); ++i) {
        // 6000 waits of 5 ms bound the wait at about 30 seconds.
        usleep(5000);
    }
    if (m_hWnd != nullptr) {
        DestroyWindow();
    }
}

InstallManager &InstallManager::GetInstance() {
    // Never destroyed: the window lives until the process ends.
    static InstallManager *instance = new InstallManager();
    return *instance;
}

// The pre-install folder is derived once, here, from the default folder: "C:\Games\kqvelmora"
// gives "C:\Games\kqvelmora-preInstall". A later SetInstallDir changes only m_install.
void InstallManager::Init(const std::u16string &work_dir, const std::u16string &install_dir) {
    m_work = work_dir;
    m_install = install_dir;
    m_default_install = install_dir;
    m_pre_install = m_default_install + u"-preInstall";
    CQuillonPath::GetInstance().SetInstallDir(m_pre_install, m_install, g_module, m_work);
}

void InstallManager::SetInstallDir(const std::u16string &folder) {
    if (m_state.load() != INSTALL_IDLE) {
        return;
    }
    m_install = folder;
    // CQuillonPath is told again, with the pre-install folder from Init unchanged.
    CQuillonPath::GetInstance().SetInstallDir(m_pre_install, m_install, g_module, m_work);
}

// Listeners are not owned. Adding the same pointer twice is ignored, so each listener is told once
// per notification.
void InstallManager::AddListener(IInstallEvent *listener) {
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end()) {
        m_listeners.push_back(listener);
    }
}

void InstallManager::NotifyState(int32_t state) {
    // A listener may add another one while it is called.
    for (size_t i = 0; i < m_listeners.size(); ++i) {
        m_listeners[i]->OnStateChanged(state);
    }
}

// The value is stored before the listeners run, so GetProgress inside a callback already returns
// it.
void InstallManager::NotifyProgress(int32_t progress) {
    m_progress = progress;
    for (size_t i = 0; i < m_listeners.size(); ++i) {
        m_listeners[i]->OnProgressChanged(progress);
    }
}

void InstallManager::Start() {
    if (m_state.load() != INSTALL_IDLE) {
        return;
    }
    m_state = INSTALL_RUNNING;
    NotifyState(INSTALL_RUNNING);
    if (m_seen != 0) {
        m_progress = 2000;
    }
    NotifyProgress(m_progress);
    // Everything after this is driven by the timer: OnPollTimer starts the worker once the payload
    // is ready.
    SetTimer(INSTALL_POLL_TIMER, INSTALL_POLL_MS);
}

LRESULT InstallManager::OnTimer(UINT, WPARAM wParam, LPARAM, BOOL &handled) {
    // Other timers are marked unhandled and left to default processing.
    if (wParam != INSTALL_POLL_TIMER) {
        handled = FALSE;
        return 0;
    }
    OnPollTimer();
    return 0;
}

// The worker's value arrives in wParam. Handling it here keeps every listener call on the UI
// thread.
LRESULT InstallManager::OnProgressMessage(UINT, WPARAM wParam, LPARAM, BOOL &) {
    NotifyProgress(static_cast<int32_t>(wParam));
    return 0;
}

LRESULT InstallManager::OnStateMessage(UINT, WPARAM wParam, LPARAM, BOOL &) {
    NotifyState(static_cast<int32_t>(wParam));
    return 0;
}

// Once the event has been seen, every later tick returns here; the timer is not killed.
void InstallManager::OnPollTimer() {
    if (m_seen != 0) {
        return;
    }
    char16_t name[512];
    std::u16string text =
        u"OrvantMinesInstall_UncompressUIResource_READY_" + compat::u16_from_uint(kEventId);
    compat::u16cpy_s(name, 512, text.c_str());
    // The handle stays open: the event only has to have existed.
    if (OpenEventW(EVENT_ALL_ACCESS, FALSE, name) != nullptr) {
        m_seen = 1;
    }
    // Each tick adds 500 while progress is at or below 2000, so it goes 0, 500, 1000, 1500, 2000,
    // 2500 and then holds.
    if (m_progress <= 2000) {
        m_progress += 500;
    }
    NotifyProgress(m_progress);
    if (m_seen == 0) {
        return;
    }
    // The exchange makes the thread start at most once.
    if (m_worker_started.exchange(true)) {
        return;
    }
    m_worker_running = true;
    HANDLE thread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, install_worker_thread, this, 0, nullptr));
    // The handle is not kept, because completion is tracked through m_worker_running. If the
    // thread cannot start, m_worker_started stays true, so no later tick tries again and the state
    // stays running.
    if (thread != nullptr) {
        CloseHandle(thread);
    } else {
        m_worker_running = false;
    }
}

void InstallManager::RunWorkerThread() {
    RunWorker();
    // Cleared only after the whole sequence, which ends the destructor's wait.
    m_worker_running = false;
}

// Posting, rather than calling, hands the value from the worker thread to the UI thread. It
// travels in wParam and is read back as int32_t.
void InstallManager::Post(UINT message, int32_t value) {
    PostMessageW(m_hWnd, message, static_cast<WPARAM>(value), 0);
}

// Nothing happens when the folder is absent. Otherwise its content goes first, subfolders
// included, then the empty folder itself.
void InstallManager::RemovePreInstallDir() {
    if (GetFileAttributesW(m_pre_install.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    DeleteTree(m_pre_install, 1, {}, 0);
    RemoveDirectoryW(m_pre_install.c_str());
}

std::u16string InstallManager::GetMainProgramPath() const {
    return join(m_install, u"\\program\\kqvelmora.exe");
}

void InstallManager::RunProgram() {
    // The working directory is set to the program folder before launching. Silent mode is passed
    // on as -silent.
    SetCurrentDirectoryW(join(m_install, u"\\Program\\").c_str());
    const char16_t *arguments = m_silent ? u"-silent -startfrom:install" : u"-startfrom:install";
    ShellExecuteW(nullptr, u"open", GetMainProgramPath().c_str(), arguments, nullptr, SW_SHOW);
}

bool InstallManager::CopyStep() {
    // These folders are made first because the single-file copies do not create folders.
    SHCreateDirectoryExW(nullptr, join(m_install, u"\\Program").c_str(), nullptr);
    SHCreateDirectoryExW(nullptr, join(m_install, u"\\Skp").c_str(), nullptr);
    std::span<const CopyEntry> rows = CopyTable();
    for (size_t i = 0; i < rows.size(); ++i) {
        CopyEntry row = rows[i];
        row.source = expanded(row.source);
        row.target = expanded(row.target);
        row.exclusions = expanded(row.exclusions);
        // The first failing row ends the step, and the rows after it are not copied.
        if (ApplyCopyEntry(row) != 0) {
            return false;
        }
        // With the 17 copy rows, progress is 4000 + i*2000/17: row 0 gives 4000, row 16 gives
        // 5882, and 6000 follows the move.
        Post(WM_INSTALL_PROGRESS, 4000 + static_cast<int32_t>(i * 2000 / rows.size()));
    }
    // The pre-install folder's content is then moved into the install folder.
    const MoveEntry &move = MoveRow();
    if (MoveTree(expanded(move.source), expanded(move.target), move.flags) != 0) {
        return false;
    }
    Post(WM_INSTALL_PROGRESS, 6000);
    return true;
}

void InstallManager::RunWorker() {
    CVariableTable &variables = CVariableTable::GetInstance();
    // Set before any row is expanded. The version is read from the program file that is running.
    variables.PacketVersion = GetProgramVersion();
    variables.OldVersion.clear();

    // At most MAX_PATH characters of the install folder are used. If the folder does not exist
    // yet, its DACL cannot be read and nothing is changed.
    std::u16string install = m_install.substr(0, MAX_PATH);
    GrantEveryoneFullControl(install);
    Post(WM_INSTALL_PROGRESS, 2100);

    KillMainProgram();
    // Termination is asynchronous, so this pause gives the old program time to exit before its
    // files are deleted or replaced.
    Sleep(1000);
    Post(WM_INSTALL_PROGRESS, 2500);

    // Silent installs leave pinned links alone.
    if (!m_silent) {
        UnpinProgramLinks();
    }
    std::span<const DeleteEntry> deletes = DeleteTable();
    // Delete results are not checked. With the three rows, progress is 2500, 2833 and 3166.
    for (size_t i = 0; i < deletes.size(); ++i) {
        DeleteEntry row = deletes[i];
        row.path = expanded(row.path);
        row.exclusions = expanded(row.exclusions);
        ApplyDeleteEntry(row);
        Post(WM_INSTALL_PROGRESS, 2500 + static_cast<int32_t>(i * 1000 / deletes.size()));
    }

    // m_state is set before posting, so GetState already reports the failure when listeners hear
    // of it. The pre-install folder is removed on both paths.
    if (!CopyStep()) {
        m_state = INSTALL_FAILED;
        Post(WM_INSTALL_STATE, INSTALL_FAILED);
        RemovePreInstallDir();
        return;
    }
    RemovePreInstallDir();

    variables.Mode = 1;
    std::span<const ShortcutEntry> links = ShortcutTable();
    // Rows with the delete flag remove a link; the other rows are expanded and created. The five
    // rows give progress 8000 to 8400.
    for (size_t i = 0; i < links.size(); ++i) {
        if (links[i].del != 0) {
            variables.DeleteFile(links[i].link);
        } else {
            ExpandShortcutEntry(links[i]);
        }
        Post(WM_INSTALL_PROGRESS, 8000 + static_cast<int32_t>(i * 500 / links.size()));
    }

    // Each helper run is waited for, so the worker is blocked here until every run has ended.
    RunFirewallHelper(m_install);
    WriteFinishTime(m_install);

    std::span<const RegistryEntry> values = RegistryTable();
    for (size_t i = 0; i < values.size(); ++i) {
        RegistryEntry row = values[i];
        row.sub_key = expanded(row.sub_key);
        row.value_name = expanded(row.value_name);
        row.data = expanded(row.data);
        // Skipped rows are still expanded and still count toward progress. With 15 rows the last
        // one gives 9933, and 10000 follows.
        if (row.skip == 0) {
            WriteRegistryEntry(row);
        }
        Post(WM_INSTALL_PROGRESS, 9000 + static_cast<int32_t>(i * 1000 / values.size()));
    }
    Post(WM_INSTALL_PROGRESS, 10000);
    m_state = INSTALL_FINISHED;
    Post(WM_INSTALL_STATE, INSTALL_FINISHED);
}

void GrantEveryoneFullControl(const std::u16string &folder) {
    PACL old_dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &old_dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return;
    }
    // A writable buffer, because the trustee name field is not const.
    char16_t everyone[] = u"Everyone";
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = everyone;
    // The old entries are not merged: the new list replaces them.
    PACL new_dacl = nullptr;
    if (SetEntriesInAclW(1, &access, nullptr, &new_dacl) == ERROR_SUCCESS) {
        std::u16string path = folder;
        // Copied because SetNamedSecurityInfoW takes a non-const path.
        SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, new_dacl, nullptr);
        LocalFree(reinterpret_cast<HLOCAL>(new_dacl));
    }
    // old_dacl points into descriptor, so freeing descriptor releases both.
    LocalFree(static_cast<HLOCAL>(descriptor));
}

int KillMainProgram() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 1;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    HANDLE process = nullptr;
    // Only the first matching process is opened. If OpenProcess fails, the result is 1, as if none
    // were running.
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (compat::u16icmp(entry.szExeFile, u"kqvelmora.exe") == 0) {
            process = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
            break;
        }
    }
    CloseHandle(snapshot);
    if (process == nullptr) {
        return 1;
    }
    // Returns without waiting for the process to end.
    TerminateProcess(process, 0);
    CloseHandle(process);
    return 0;
}

void RunFirewallHelper(const std::u16string &install_dir) {
    const std::u16string program = join(install_dir, u"\\program\\QuillonFW.exe");
    if (GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    for (const FirewallEntry &row : FirewallTable()) {
        // Targets are cut to MAX_PATH - 1 characters. Parameters look like "rule"
        // "C:\Games\kqvelmora\Program\KQVelmora.exe", with the rule name first.
        std::u16string target = (install_dir + row.relative_path).substr(0, MAX_PATH - 1);
        std::u16string parameters = u"\"" + row.rule_name + u"\" \"" + target + u"\"";
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpFile = program.c_str();
        info.lpParameters = parameters.c_str();
        info.nShow = SW_HIDE;
        if (ShellExecuteExW(&info) && info.hProcess != nullptr) {
            WaitForSingleObject(info.hProcess, INFINITE);
            CloseHandle(info.hProcess);
        }
    }
}

void WriteFinishTime(const std::u16string &install_dir) {
    // WritePrivateProfileStringW does not create folders, so Profiles is made first.
    SHCreateDirectoryExW(nullptr, join(install_dir, u"\\Profiles\\").c_str(), nullptr);
    // The 64-bit time is cut to 32 bits before it is formatted.
    auto seconds = static_cast<int32_t>(_time64(nullptr));
    std::u16string value = compat::u16_from_int(seconds);
    WritePrivateProfileStringW(u"SetUp", u"FinishTime", value.c_str(),
                               join(install_dir, u"\\Profiles\\config.ini").c_str());
}

std::u16string GetProgramVersion() {
    kq::version_parts v;
    if (!kq::get_file_version(kq::get_current_exe_path(), v)) {
        return {};
    }
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", v.major, v.minor, v.build, v.revision);
    return compat::to_utf16(text);
}

bool IsSilentCommandLine(std::u16string_view command_line) {
    size_t start = command_line.find_first_not_of(u' ');
    if (start == std::u16string_view::npos) {
        return false;
    }
    std::u16string_view rest = command_line.substr(start);
    size_t end;
    // The program's own path is skipped: up to its closing quote when quoted, else up to the first
    // space. An unclosed quote consumes the whole line. For "C:\silent\setup.exe" /S only " /S"
    // remains, so the result is false.
    if (rest.front() == u'"') {
        end = rest.find(u'"', 1);
        end = end == std::u16string_view::npos ? rest.size() : end + 1;
    } else {
        end = rest.find(u' ');
        end = end == std::u16string_view::npos ? rest.size() : end;
    }
    // A plain, case-sensitive substring search: /silent and -silent both match, but /SILENT does
    // not.
    return rest.substr(end).find(u"silent") != std::u16string_view::npos;
}
