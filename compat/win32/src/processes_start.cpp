// Starting programs: ShellExecuteW/ExW, CreateProcessW and WinExec. A program
// is a file of the root; it gets its argv split by the Windows rules and its
// raw parameter text in KQ_CMDLINE, since the programs read their command
// line by substring and quotes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "kqwin32/errors.h"
#include "kqwin32/paths.h"
#include "kqwin32/record.h"
#include "kqwin32/text.h"
#include "processes_internal.h"

// The child's environment is built from this process's own variables.
extern char **environ;

namespace compat {

namespace {

// Installed by the setters at the end of this file. Being atomic, a handler can be swapped while
// other threads launch. Null means none is installed.
std::atomic<ShellVerbHandler> g_verb_handler{nullptr};
std::atomic<CommandInterpreter> g_interpreter{nullptr};

// What ShellExecuteW gives for documents and URLs handed to their handler.
constexpr INT_PTR kHandled = 42;

// The string_view members borrow the caller's strings, so a Launch must not outlive them. Only
// parameters is owned.
struct Launch {
    const char *call;           // for the records
    std::u16string_view verb;   // as the caller wrote it ("" for none)
    std::u16string_view file;   // as the caller wrote it
    std::u16string parameters;  // becomes KQ_CMDLINE
    std::u16string_view directory;
    bool programs_only = false;  // CreateProcessW, WinExec: no documents or URLs
    bool new_group = false;
};

struct Outcome {
    // shell above 32 means success. A default Outcome with no process means handled without
    // starting a child, as for URLs, documents and commands.
    INT_PTR shell = kHandled;  // ShellExecuteW's result
    DWORD error = 0;           // the last error on failure
    std::shared_ptr<ProcessRecord> process;
};

Outcome failure(INT_PTR shell, DWORD error) {
    return Outcome{shell, error, nullptr};
}

// "scheme:..." with a scheme longer than a drive letter.
bool is_url(std::u16string_view text) {
    size_t colon = text.find(u':');
    if (colon == std::u16string_view::npos || colon < 2) {
        return false;
    }
    for (size_t i = 0; i < colon; ++i) {
        char16_t c = text[i];
        bool alpha = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        bool other = (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
        if (!alpha && !(i > 0 && other)) {
            return false;
        }
    }
    return true;
}

bool is_bare_name(std::u16string_view file) {
    // No path separator or drive colon, so the name is searched for rather than taken as a path.
    return file.find_first_of(u"\\/:") == std::u16string_view::npos;
}

bool ends_with_without_case(std::u16string_view text, std::u16string_view tail) {
    return text.size() >= tail.size() &&
           equal_without_case(text.substr(text.size() - tail.size()), tail);
}

// folder is set when the path names a directory. This only happens for names that are not bare.
struct Found {
    ResolvedPath path;
    bool folder = false;
};

// A bare name is looked for in the current folder, System32 and Windows,
// as written and with ".exe".
std::optional<Found> find_file(std::u16string_view file, DWORD *error) {
    // "notepad" yields six candidates in order: current\notepad, current\notepad.exe, then the
    // same two in System32 and in Windows. The first that exists wins. A name already ending in
    // ".exe" also tries ".exe.exe".
    std::vector<std::u16string> candidates;
    if (is_bare_name(file)) {
        for (std::u16string dir : {current_directory(), std::u16string(u"C:\\Windows\\System32"),
                                   std::u16string(u"C:\\Windows")}) {
            // current_directory may lack a trailing backslash, and the join needs one.
            if (dir.empty() || dir.back() != u'\\') {
                dir += u'\\';
            }
            candidates.push_back(dir + std::u16string(file));
            candidates.push_back(dir + std::u16string(file) + u".exe");
        }
    } else {
        candidates.emplace_back(file);
    }
    // A searched name is simply not found; a path tells a missing folder.
    const bool searched = candidates.size() > 1;
    *error = ERROR_FILE_NOT_FOUND;
    for (const auto &candidate : candidates) {
        auto resolved = resolve_path(candidate);
        if (!resolved) {
            *error = searched ? ERROR_FILE_NOT_FOUND : GetLastError();
            continue;
        }
        struct stat st;
        if (::stat(resolved->host.c_str(), &st) != 0) {
            *error =
                searched ? ERROR_FILE_NOT_FOUND : win32_error_from_errno(errno, resolved->host);
            continue;
        }
        // A searched name skips directories, so a folder with the program's name cannot hide the
        // program.
        if (S_ISDIR(st.st_mode) && is_bare_name(file)) {
            continue;
        }
        return Found{std::move(*resolved), S_ISDIR(st.st_mode)};
    }
    return std::nullopt;
}

// ShellExecute results of 32 or less are error codes. The three errors pass through as their own
// numbers, which the shell codes share. A bad format maps to SE_ERR_BAD_FORMAT, and anything else
// maps to 0.
INT_PTR shell_code(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_ACCESS_DENIED:
            return static_cast<INT_PTR>(error);
        case ERROR_BAD_EXE_FORMAT:
            return SE_ERR_BAD_FORMAT;
        default:
            return 0;  // out of resources
    }
}

Outcome spawn_error(int err, const std::string &host) {
    // ENOEXEC from posix_spawn means the file is not a runnable format.
    DWORD error = err == ENOEXEC ? ERROR_BAD_EXE_FORMAT : win32_error_from_errno(err, host);
    return failure(shell_code(error), error);
}

// "CMD /C line": the interpreter, never a shell.
Outcome interpret(const Launch &l) {
    // Accepts only "/C" in either case, followed by a blank or the end, so "/Cdir" is refused. "
    // /c dir" hands "dir" to the interpreter. A bare "/C" hands it an empty command.
    std::u16string_view p = l.parameters;
    while (!p.empty() && (p.front() == u' ' || p.front() == u'\t')) {
        p.remove_prefix(1);
    }
    if (p.size() < 2 || !equal_without_case(p.substr(0, 2), u"/C") ||
        (p.size() > 2 && p[2] != u' ' && p[2] != u'\t')) {
        record(Log::calls, "command", {"unhandled", field(l.parameters)});
        return failure(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
    }
    p.remove_prefix(2);
    while (!p.empty() && (p.front() == u' ' || p.front() == u'\t')) {
        p.remove_prefix(1);
    }
    CommandInterpreter interpreter = g_interpreter.load();
    if (interpreter == nullptr) {
        record(Log::calls, "command", {"unhandled", field(p)});
        return failure(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
    }
    interpreter(p);
    // Reports success with no process, so callers get no handle to wait on.
    return Outcome{};
}

// The child's host folder: the one asked for, else our Windows current folder.
std::optional<std::string> start_folder(const Launch &l, DWORD *error) {
    // An explicit directory that is not a folder fails with ERROR_PATH_NOT_FOUND. Our own current
    // folder that cannot be resolved gives "", meaning no change of folder in the child.
    std::u16string dir = l.directory.empty() ? current_directory() : std::u16string(l.directory);
    auto resolved = resolve_path(dir);
    struct stat st;
    if (resolved && ::stat(resolved->host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return resolved->host;
    }
    if (l.directory.empty()) {
        return std::string();  // the host's own current folder stays
    }
    *error = ERROR_PATH_NOT_FOUND;
    return std::nullopt;
}

// Windows runs any .exe; a copied ELF program may lack its exec bits.
DWORD check_program(const std::string &host) {
    // Only files starting with the ELF magic are accepted; anything else is ERROR_BAD_EXE_FORMAT.
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return win32_error_from_errno(errno, host);
    }
    char magic[4] = {};
    struct stat st;
    DWORD error = ERROR_SUCCESS;
    if (::pread(fd, magic, sizeof magic, 0) != 4 ||
        std::memcmp(magic,
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        ::fstat(fd, &st) != 0) {
        error = ERROR_BAD_EXE_FORMAT;
    } else if ((st.st_mode & 0111) != 0111 && ::fchmod(fd, st.st_mode | 0111) != 0) {
        error = win32_error_from_errno(errno, host);
    }
    ::close(fd);
    return error;
}

Outcome spawn(const Launch &l, const std::string &host) {
    if (DWORD error = check_program(host); error != ERROR_SUCCESS) {
        return failure(shell_code(error), error);
    }
    DWORD folder_error = 0;
    auto folder = start_folder(l, &folder_error);
    if (!folder) {
        return failure(shell_code(folder_error), folder_error);
    }
    // argv[0] is the host path, followed by the parameters split by the Windows rules.
    std::vector<std::string> args{host};
    for (const auto &a : split_windows_arguments(l.parameters)) {
        args.push_back(to_utf8(a));
    }
    std::vector<std::string> env;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        // 11 is the length of "KQ_CMDLINE=". An inherited value is dropped so that exactly one,
        // this launch's, reaches the child.
        if (std::strncmp(*e, "KQ_CMDLINE=", 11) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back("KQ_CMDLINE=" + to_utf8(l.parameters));
    // The pointers point into args and env, which must not change until posix_spawn returns.
    std::vector<char *> argv, envp;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    for (auto &e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!folder->empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with no blocked signals, and the listed signals return to their default
    // actions, whatever this process set for them.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (l.new_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Process group 0 makes the child the leader of a new group numbered by its own pid.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigdefault(&attr, &defaults);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, host.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number rather than setting errno.
    if (rc != 0) {
        return spawn_error(rc, host);
    }
    Outcome done;
    done.process = adopt_child(pid);
    if (!done.process) {
        return failure(0, ERROR_NOT_ENOUGH_MEMORY);
    }
    return done;
}

Outcome launch(const Launch &l) {
    // Order matters: URLs, then cmd, then the file search, the read-only check, documents and
    // folders, and only then spawning. With programs_only, URLs fail as file not found and
    // documents as a bad format. Otherwise both are only recorded and reported as handled.
    if (is_url(l.file)) {
        if (l.programs_only) {
            return failure(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
        }
        record(Log::calls, "url", {field(l.verb), field(l.file)});
        return Outcome{};
    }
    if (is_bare_name(l.file) &&
        (equal_without_case(l.file, u"cmd") || equal_without_case(l.file, u"cmd.exe"))) {
        return interpret(l);
    }
    DWORD error = 0;
    auto found = find_file(l.file, &error);
    if (!found) {
        return failure(shell_code(error), error);
    }
    const ResolvedPath &path = found->path;
    if (path.read_only) {
        record(Log::calls, "denied", {l.call, field(path.win)});
        return failure(SE_ERR_ACCESSDENIED, ERROR_ACCESS_DENIED);
    }
    if (found->folder || !ends_with_without_case(path.win, u".exe")) {
        if (l.programs_only) {
            return failure(SE_ERR_BAD_FORMAT, ERROR_BAD_EXE_FORMAT);
        }
        record(Log::calls, "document", {field(l.verb), field(path.win), field(l.parameters)});
        return Outcome{};
    }
    // runas is only recorded; the program then starts like any other.
    if (equal_without_case(l.verb, u"runas")) {
        record(Log::calls, "runas", {field(path.win), field(l.parameters)});
    }
    return spawn(l, path.host);
}

// The parameters after a command line's first token.
std::u16string after_first_token(std::u16string_view line, std::u16string *program) {
    // Blanks between the first token and the parameters are skipped. "prog  -x" gives the
    // parameters "-x".
    size_t rest = first_token(line, program);
    while (rest < line.size() && (line[rest] == u' ' || line[rest] == u'\t')) {
        ++rest;
    }
    return std::u16string(line.substr(rest));
}

HANDLE process_handle(const std::shared_ptr<ProcessRecord> &record) {
    // Each call makes a new handle with full access and SYNCHRONIZE, sharing the one record.
    return insert_handle(std::make_shared<ProcessObject>(record, PROCESS_ALL_ACCESS | SYNCHRONIZE));
}

// ShellExecute's verbs: none, "open" and "runas" start; the rest go to the
// shell's handler.
Outcome shell_execute(const char *call, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                      LPCWSTR directory, int show) {
    // A null verb acts as none. Any verb besides open and runas goes to the installed handler, and
    // show reaches only that handler.
    std::u16string_view v = verb != nullptr ? verb : u"";
    if (file == nullptr) {
        return failure(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
    }
    std::u16string_view params = parameters != nullptr ? parameters : u"";
    if (!v.empty() && !equal_without_case(v, u"open") && !equal_without_case(v, u"runas")) {
        ShellVerbHandler handler = g_verb_handler.load();
        INT_PTR result = handler != nullptr ? handler(v, file, params, show) : 0;
        // The handler's result above 32 is success. A result of 32 or less fails, with
        // ERROR_NO_ASSOCIATION for SE_ERR_NOASSOC and otherwise the code itself as the last error.
        // 0, or no handler, is recorded and fails as SE_ERR_NOASSOC.
        if (result != 0) {
            return result > 32
                       ? Outcome{result, 0, nullptr}
                       : failure(result, result == SE_ERR_NOASSOC ? ERROR_NO_ASSOCIATION
                                                                  : static_cast<DWORD>(result));
        }
        record(Log::calls, "verb", {field(v), field(file), field(params)});
        return failure(SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
    }
    Launch l;
    l.call = call;
    l.verb = v;
    l.file = file;
    l.parameters = std::u16string(params);
    l.directory = directory != nullptr ? directory : u"";
    return launch(l);
}

}  // namespace

void set_shell_verb_handler(ShellVerbHandler handler) {
    g_verb_handler.store(handler);
}

void set_command_interpreter(CommandInterpreter interpreter) {
    g_interpreter.store(interpreter);
}

}  // namespace compat

HINSTANCE ShellExecuteW(HWND, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                        LPCWSTR lpDirectory, INT nShowCmd) {
    auto outcome = compat::shell_execute("ShellExecuteW", lpOperation, lpFile, lpParameters,
                                         lpDirectory, nShowCmd);
    // The last error is set only on failure. Results above 32 mean success.
    if (outcome.shell <= 32) {
        SetLastError(outcome.error);
    }
    return reinterpret_cast<HINSTANCE>(outcome.shell);
}

BOOL ShellExecuteExW(SHELLEXECUTEINFOW *info) {
    // Only these three mask bits are accepted.
    constexpr ULONG kKnown = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    if (info == nullptr || info->cbSize != sizeof(SHELLEXECUTEINFOW) ||
        (info->fMask & ~kKnown) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Cleared first so that a failure, or a launch that started no child, leaves hProcess null.
    info->hProcess = nullptr;
    auto outcome = compat::shell_execute("ShellExecuteExW", info->lpVerb, info->lpFile,
                                         info->lpParameters, info->lpDirectory, info->nShow);
    info->hInstApp = reinterpret_cast<HINSTANCE>(outcome.shell);
    if (outcome.shell <= 32) {
        SetLastError(outcome.error);
        return FALSE;
    }
    // A URL or document that was handled gives success with no process handle.
    if ((info->fMask & SEE_MASK_NOCLOSEPROCESS) != 0 && outcome.process) {
        info->hProcess = compat::process_handle(outcome.process);
    }
    return TRUE;
}

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation) {
    constexpr DWORD kKnownFlags = CREATE_NEW_PROCESS_GROUP | NORMAL_PRIORITY_CLASS;
    // Handle inheritance, a custom environment, unknown creation flags and any startup flag except
    // STARTF_USESHOWWINDOW are refused.
    bool bad = lpProcessInformation == nullptr || bInheritHandles || lpEnvironment != nullptr ||
               (dwCreationFlags & ~kKnownFlags) != 0 ||
               (lpApplicationName == nullptr && lpCommandLine == nullptr) ||
               (lpStartupInfo != nullptr && (lpStartupInfo->dwFlags & ~STARTF_USESHOWWINDOW) != 0);
    if (bad) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string program;
    std::u16string parameters;
    if (lpCommandLine != nullptr) {
        // The parameters always come from the command line after its first token.
        // lpApplicationName, when given, replaces only the program, so the command line's first
        // token is dropped either way.
        parameters = compat::after_first_token(lpCommandLine, &program);
    }
    if (lpApplicationName != nullptr) {
        program = lpApplicationName;
    }
    compat::Launch l;
    l.call = "CreateProcessW";
    l.file = program;
    l.parameters = std::move(parameters);
    l.directory = lpCurrentDirectory != nullptr ? lpCurrentDirectory : u"";
    l.programs_only = true;
    l.new_group = (dwCreationFlags & CREATE_NEW_PROCESS_GROUP) != 0;
    auto outcome = compat::launch(l);
    if (outcome.shell <= 32) {
        SetLastError(outcome.error);
        return FALSE;
    }
    *lpProcessInformation = {};
    if (outcome.process) {
        // The primary thread's handle waits like the process's.
        lpProcessInformation->hProcess = compat::process_handle(outcome.process);
        lpProcessInformation->hThread = compat::process_handle(outcome.process);
        lpProcessInformation->dwProcessId = static_cast<DWORD>(outcome.process->pid());
        // The thread id equals the pid, as it does for the first thread of a Linux process.
        lpProcessInformation->dwThreadId = lpProcessInformation->dwProcessId;
    }
    return TRUE;
}

// The show argument is ignored. Success returns 33, one past the error range, and failure returns
// the shell code of 32 or less. A null line returns 0.
UINT WinExec(LPCSTR lpCmdLine, UINT) {
    if (lpCmdLine == nullptr) {
        return 0;
    }
    std::u16string program;
    compat::Launch l;
    l.call = "WinExec";
    // The ANSI line is converted before being split into program and parameters.
    l.parameters = compat::after_first_token(compat::ansi_to_utf16(lpCmdLine), &program);
    l.file = program;
    l.programs_only = true;
    auto outcome = compat::launch(l);
    if (outcome.shell <= 32) {
        SetLastError(outcome.error);
        return static_cast<UINT>(outcome.shell);
    }
    return 33;
}
