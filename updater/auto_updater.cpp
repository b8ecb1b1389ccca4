/*
 * Carries out one update as a chain of blocking steps. update() calls download(), which takes a
 * file name from the URL and streams the body into the temporary folder over the session opened in
 * the constructor, then apply(). download() stores the file's location in package_path_, which
 * unpack_archive(), run_installer() and finish() read afterwards. apply() looks up the running
 * client by program_name_ through PSAPI functions resolved at run time, ends it with TASKKILL and
 * waits. It then unpacks the archive or runs the package as an installer. finish() deletes the
 * package, may restart the client and ends the process, so no caller code runs after it.
 */
#include "auto_updater.h"

#include <vector>

#include "zip_unpack.h"

namespace kqupdate {

namespace {

// Used for both the connect and the send timeout of the session in the constructor.
constexpr DWORD kTimeoutMs = 5000;
// RELOAD and RESYNCHRONIZE make WinINet go to the server instead of serving a cached copy, so a
// repeated run gets the current package.
constexpr DWORD kOpenFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_RESYNCHRONIZE |
                             INTERNET_FLAG_HYPERLINK | INTERNET_FLAG_NEED_FILE;
// Bytes asked for on each InternetReadFile call; the buffer in download() has exactly this size.
constexpr DWORD kPieceBytes = 4096;
constexpr size_t kMaxPackageName = 256;
// Pause in apply() after TASKKILL returns and before the package is applied, taken even when no
// client was found.
constexpr DWORD kStopWaitMs = 5000;
// Pause in finish() after launching the client and before ExitProcess, taken only when a restart
// was asked.
constexpr DWORD kRestartWaitMs = 2000;
// Passed as it stands: "%-i" is text here, not a format directive.
constexpr char16_t kInstallerSilentParameters[] = u"-silent  %-install:update";

using EnumProcessesFn = BOOL(WINAPI *)(DWORD *, DWORD, LPDWORD);
using EnumProcessModulesFn = BOOL(WINAPI *)(HANDLE, HMODULE *, DWORD, LPDWORD);
using GetModuleBaseNameAFn = DWORD(WINAPI *)(HANDLE, HMODULE, LPSTR, DWORD);

// Only the last four units are compared, without case, so "PKG.ZIP" counts as a ZIP; a path
// shorter than four units never does.
bool ends_with_zip(std::u16string_view path) {
    return path.size() >= 4 && compat::equal_without_case(path.substr(path.size() - 4), u".zip");
}

// Runs a program through the shell, hidden, and waits for it to end.
void shell_run_and_wait(LPCWSTR verb, const std::u16string &file, LPCWSTR parameters) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Without this flag the shell returns no process handle, and there would be nothing to wait
    // on.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = verb;
    info.lpFile = file.c_str();
    info.lpParameters = parameters;
    info.nShow = SW_HIDE;
    // When the launch fails or no handle comes back, the call returns at once without waiting.
    if (ShellExecuteExW(&info) && info.hProcess != nullptr) {
        WaitForSingleObject(info.hProcess, INFINITE);
        CloseHandle(info.hProcess);
    }
}

}  // namespace

bool package_name_from_url(std::u16string_view url, std::u16string &name) {
    size_t slash = url.rfind(u'/');
    std::u16string_view tail = slash == std::u16string_view::npos ? url : url.substr(slash + 1);
    // find_first_not_of refuses names made only of dots and blanks, such as "." or "..".
    if (tail.empty() || tail.size() > kMaxPackageName ||
        tail.find_first_not_of(u". ") == std::u16string_view::npos) {
        return false;
    }
    // Each unit is checked, so "pkg.zip?v=2" fails on its "?" and a query string always refuses
    // the URL.
    for (char16_t c : tail) {
        if (c < 0x20 || c == 0x7F ||
            std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos) {
            return false;
        }
    }
    // name is written only on success; on false it keeps what it held.
    name.assign(tail);
    return true;
}

// silent_ is not taken from the record here; the caller sets it through set_silent.
CAutoUpdater::CAutoUpdater(const UpdateCommandLine &command_line)
    : type_(command_line.type),
      reserved_(command_line.reserved),
      url_(command_line.url),
      skin_folder_(command_line.skin_folder),
      program_path_(command_line.program_path),
      install_folder_(command_line.install_folder) {
    // A failed open leaves session_ null, and download() then returns kDownloadCannotOpen instead
    // of the constructor failing.
    session_ = InternetOpenW(u"AutoUpdateAgent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (session_ != nullptr) {
        DWORD timeout = kTimeoutMs;
        InternetSetOptionW(session_, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout);
        InternetSetOptionW(session_, INTERNET_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout);
    }
    // Splits at the last backslash: "C:\App\client.exe" gives "client.exe" and "C:\App\" with its
    // trailing backslash; without a backslash program_folder_ stays empty.
    size_t slash = program_path_.rfind(u'\\');
    if (slash != std::u16string::npos) {
        program_name_ = program_path_.substr(slash + 1);
        program_folder_ = program_path_.substr(0, slash + 1);
    } else {
        program_name_ = program_path_;
    }
}

CAutoUpdater::~CAutoUpdater() {
    close_session();
}

// Nulling the handle makes a second call, such as the destructor's after main has called it, do
// nothing.
void CAutoUpdater::close_session() {
    if (session_ != nullptr) {
        InternetCloseHandle(session_);
        session_ = nullptr;
    }
}

int CAutoUpdater::download() {
    std::u16string name;
    char16_t temp[MAX_PATH] = {};
    // GetTempPathW returns the needed size when the buffer is too small, which the check against
    // MAX_PATH below catches.
    DWORD temp_length = GetTempPathW(MAX_PATH, temp);
    // The name is checked before any file exists: "..", "\" or ":" would
    // write outside the temporary folder, and an installer runs elevated.
    if (!package_name_from_url(url_, name) || temp_length == 0 || temp_length >= MAX_PATH ||
        temp_length + name.size() >= MAX_PATH) {
        return kDownloadFailed;
    }
    // The temporary path ends in a backslash, so the name is appended directly, e.g.
    // "C:\Temp\pkg.zip".
    package_path_ = std::u16string(temp, temp_length) + name;

    // canonical_length goes in as the buffer size in characters; a URL whose canonical form does
    // not fit fails as kDownloadCannotOpen.
    char16_t canonical[kUrlField] = {};
    DWORD canonical_length = kUrlField;
    if (session_ == nullptr ||
        !InternetCanonicalizeUrlW(url_.c_str(), canonical, &canonical_length, ICU_BROWSER_MODE)) {
        return kDownloadCannotOpen;
    }
    HINTERNET request = InternetOpenUrlW(session_, canonical, nullptr, 0, kOpenFlags, 0);
    if (request == nullptr) {
        return kDownloadCannotOpen;
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    // Any status but 200, e.g. 404, returns kDownloadFailed before a file is created.
    if (!HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size,
                        nullptr) ||
        status != 200) {
        InternetCloseHandle(request);
        return kDownloadFailed;
    }
    DWORD declared = 0;
    size = sizeof declared;
    // Without a Content-Length header has_length is false, and the length check after the loop is
    // skipped.
    bool has_length = HttpQueryInfoW(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER,
                                     &declared, &size, nullptr) != FALSE;
    // CREATE_ALWAYS replaces a package left by an earlier run; share mode 0 keeps others from
    // opening it while it is written.
    HANDLE file = CreateFileW(package_path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        InternetCloseHandle(request);
        return kDownloadFailed;
    }
    std::vector<char> piece(kPieceBytes);
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        if (!InternetReadFile(request, piece.data(), kPieceBytes, &got)) {
            ok = false;
            break;
        }
        // A successful read of zero bytes marks the end of the body.
        if (got == 0) {
            break;
        }
        DWORD written = 0;
        if (!WriteFile(file, piece.data(), got, &written, nullptr) || written != got) {
            ok = false;
            break;
        }
        total += got;
    }
    // Closed before the length check so DeleteFileW below can remove the file.
    CloseHandle(file);
    InternetCloseHandle(request);
    // A body that ends before its Content-Length is not the package.
    if (ok && has_length && total != declared) {
        ok = false;
    }
    if (!ok) {
        // A partial package is removed so apply() never sees it, though package_path_ still names
        // it.
        DeleteFileW(package_path_.c_str());
        return kDownloadFailed;
    }
    return kDownloadOk;
}

DWORD CAutoUpdater::find_client() const {
    // The module is freed at the end only when it was loaded here, leaving an existing load's
    // reference count as it was.
    HMODULE psapi = GetModuleHandleW(u"PSAPI.DLL");
    bool loaded_here = false;
    if (psapi == nullptr) {
        psapi = LoadLibraryW(u"PSAPI.DLL");
        loaded_here = psapi != nullptr;
    }
    if (psapi == nullptr) {
        return 0;
    }
    auto enum_processes = reinterpret_cast<EnumProcessesFn>(GetProcAddress(psapi, "EnumProcesses"));
    auto enum_modules =
        reinterpret_cast<EnumProcessModulesFn>(GetProcAddress(psapi, "EnumProcessModules"));
    auto base_name =
        reinterpret_cast<GetModuleBaseNameAFn>(GetProcAddress(psapi, "GetModuleBaseNameA"));
    DWORD found = 0;
    // At most 1024 ids are read; needed tells how many bytes were filled.
    std::vector<DWORD> ids(1024);
    DWORD needed = 0;
    if (enum_processes != nullptr && enum_modules != nullptr && base_name != nullptr &&
        enum_processes(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &needed)) {
        DWORD count = needed / sizeof(DWORD);
        std::u16string with_exe = program_name_ + u".exe";
        // The loop stops at the first match, and index 0 of the list is never examined.
        for (DWORD i = 1; i < count && found == 0; ++i) {
            // Processes that cannot be opened with these rights are skipped.
            HANDLE process =
                OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ids[i]);
            if (process == nullptr) {
                continue;
            }
            HMODULE module = nullptr;
            DWORD module_bytes = 0;
            char name[MAX_PATH] = {};
            // Only the first module listed is asked for, and its base name is compared.
            if (enum_modules(process, &module, sizeof module, &module_bytes) &&
                base_name(process, module, name, MAX_PATH - 1) > 0) {
                std::u16string wide = compat::ansi_to_utf16(name);
                if (compat::equal_without_case(wide, program_name_) ||
                    compat::equal_without_case(wide, with_exe)) {
                    found = ids[i];
                }
            }
            CloseHandle(process);
        }
    }
    if (loaded_here) {
        FreeLibrary(psapi);
    }
    return found;
}

void CAutoUpdater::stop_client(DWORD pid) const {
    // For pid 1234 the parameters are " /F /PID 1234"; /F ends the process by force.
    std::u16string parameters = u" /F /PID " + compat::u16_from_uint(pid);
    shell_run_and_wait(nullptr, u"TASKKILL", parameters.c_str());
}

int CAutoUpdater::unpack_archive() const {
    if (ends_with_zip(package_path_)) {
        return unzip_package(compat::utf16_to_ansi(package_path_).c_str(),
                             compat::utf16_to_ansi(program_folder_).c_str()) == 0
                   ? 0
                   : kApplyFailed;
    }
    // A ZIP above always goes to program_folder_; other archives go to install_folder_ when one
    // was given.
    const std::u16string &target = install_folder_.empty() ? program_folder_ : install_folder_;
    // Both paths quoted: temporary folders hold blanks ("Documents and Settings").
    std::u16string line = u"extrac32  /E /Y /L \"" + target + u"\" \"" + package_path_ + u"\"";
    // CreateProcessW may write to its command-line buffer, so a writable, terminated copy is
    // passed rather than line.c_str().
    std::vector<char16_t> writable(line.begin(), line.end());
    writable.push_back(u'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process{};
    // Only a failed launch gives kApplyFailed; extrac32's exit code is not read, so any completed
    // run counts as 0.
    if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP,
                        nullptr, program_folder_.c_str(), &startup, &process)) {
        return kApplyFailed;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}

void CAutoUpdater::run_installer() const {
    // "runas" asks for elevation; the silent parameters go only after set_silent(true).
    shell_run_and_wait(u"runas", package_path_,
                       silent_ != 0 ? kInstallerSilentParameters : nullptr);
}

int CAutoUpdater::apply() {
    if (DWORD pid = find_client(); pid != 0) {
        stop_client(pid);
    }
    Sleep(kStopWaitMs);
    // type_ is 0 only when -type was "0"; every other value unpacks an archive.
    if (type_ != 0) {
        if (int result = unpack_archive(); result != 0) {
            return result;
        }
    } else {
        run_installer();
    }
    // Only an archive with a skin folder returns to the caller; an installer package or silent
    // mode ends the process here.
    if (skin_folder_.empty() || type_ == 0) {
        finish(true);
    }
    return 0;
}

int CAutoUpdater::update() {
    // Progress moves from started to downloaded to done, or to the failure value of the step that
    // failed.
    progress_ = kProgressStarted;
    if (int result = download(); result != kDownloadOk) {
        progress_ = kProgressDownloadFailed;
        return result;
    }
    progress_ = kProgressDownloaded;
    int result = apply();
    progress_ = result == 0 ? kProgressDone : kProgressApplyFailed;
    return result;
}

void CAutoUpdater::finish(bool restart) {
    // Empty when download() never got past the name check, so there is nothing to delete.
    if (!package_path_.empty()) {
        DeleteFileW(package_path_.c_str());
    }
    if (restart) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_SHOW;
        PROCESS_INFORMATION process{};
        // A failed launch is ignored, and the process still ends below.
        if (CreateProcessW(program_path_.c_str(), nullptr, nullptr, nullptr, FALSE,
                           CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process)) {
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        }
        Sleep(kRestartWaitMs);
    }
    // Exit code 0 whether or not the restart worked.
    ExitProcess(0);
}

}  // namespace kqupdate
