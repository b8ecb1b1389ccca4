// The crash handler: fatal signals become unhandled exceptions. Everything
// after the filter call is async-signal-safe; the alarm bounds the filter's
// own work (a dump written from a broken process may hang).
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "kqwin32/crash.h"
#include "kqwin32/errors.h"
#include "kqwin32/files.h"
#include "kqwin32/machine.h"
#include "kqwin32/text.h"

namespace {

// SIGABRT is caught as well, so abort() also reaches the filter.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// After this many seconds SIGALRM arrives, and its default action ends a process whose filter
// hangs.
constexpr unsigned kAlarmSeconds = 5;

// Atomic so the signal handler reads the filter without a lock.
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
std::atomic<bool> g_installed{false};
// Prepared before any crash, so the handler never allocates.
char g_root[PATH_MAX];
char g_report_folder[1024];
// The handler runs on this stack, so a crash caused by stack exhaustion can still be handled.
alignas(16) char g_alt_stack[64 * 1024];

// SIGFPE always maps to integer divide by zero, whatever its cause; SIGABRT falls to
// STATUS_FATAL_APP_EXIT.
DWORD exception_code(int sig) {
    switch (sig) {
        case SIGSEGV:
        case SIGBUS:
            return EXCEPTION_ACCESS_VIOLATION;
        case SIGILL:
            return EXCEPTION_ILLEGAL_INSTRUCTION;
        case SIGFPE:
            return EXCEPTION_INT_DIVIDE_BY_ZERO;
        default:
            return STATUS_FATAL_APP_EXIT;
    }
}

// On x86-64 the address is the saved RIP; elsewhere it is si_addr, which for SIGSEGV is the
// faulting data address.
void *instruction_address(const siginfo_t *info, void *context) {
#if defined(__x86_64__)
    if (context != nullptr) {
        auto *uc = static_cast<ucontext_t *>(context);
        return reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_RIP]);
    }
#else
    (void)context;
#endif
    return info != nullptr ? info->si_addr : nullptr;
}

// --- async-signal-safe text ---
struct Note {
    // A fixed buffer, so building text never allocates. add keeps one byte free for the NUL, which
    // the caller writes.
    char text[2048];
    size_t used = 0;
    void add(const char *s) {
        while (*s != 0 && used + 1 < sizeof text) {
            text[used++] = *s++;
        }
    }
    // Digits come out least significant first and are copied back reversed. Example: 255 in base
    // 16 gives "FF", written as "0xFF". 24 digits cover any 64-bit value in base 10.
    void add_number(uint64_t v, unsigned base) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = "0123456789ABCDEF"[v % base];
            v /= base;
        } while (v != 0 && n < 24);
        if (base == 16) {
            add("0x");
        }
        while (n > 0 && used + 1 < sizeof text) {
            text[used++] = digits[--n];
        }
    }
};

// Retries writes interrupted by a signal, and stops silently on an error or a zero-byte write.
void write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void write_crash_note(int sig, const EXCEPTION_RECORD &record, LONG verdict, bool had_filter) {
    // Without a machine root no note is written.
    if (g_root[0] == 0) {
        return;
    }
    Note path;
    path.add(g_root);
    // Gives a path like root/crash-4321.txt: one file per process, which O_TRUNC overwrites.
    path.add("/crash-");
    path.add_number(static_cast<uint64_t>(::getpid()), 10);
    path.add(".txt");
    path.text[path.used] = 0;
    Note note;
    note.add("signal\t");
    note.add_number(static_cast<uint64_t>(sig), 10);
    note.add("\ncode\t");
    note.add_number(record.ExceptionCode, 16);
    note.add("\naddress\t");
    note.add_number(reinterpret_cast<uintptr_t>(record.ExceptionAddress), 16);
    note.add("\nfilter\t");
    if (had_filter) {
        // Written as unsigned 32 bits, so a verdict of -1 appears as 4294967295.
        note.add_number(static_cast<uint32_t>(verdict), 10);
    } else {
        note.add("none");
    }
    note.add("\nreport_folder\t");
    note.add(g_report_folder);
    note.add("\n");
    // O_NOFOLLOW refuses to open the final path component if it is a symbolic link.
    int fd = ::open(path.text, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        write_all(fd, note.text, note.used);
        ::close(fd);
    }
}

void on_fatal_signal(int sig, siginfo_t *info, void *context) {
    ::alarm(kAlarmSeconds);
    EXCEPTION_RECORD record{};
    record.ExceptionCode = exception_code(sig);
    record.ExceptionAddress = instruction_address(info, context);
    // For these signals the record carries the faulting data address in the second parameter; the
    // first stays 0 from the zeroed record.
    if (sig == SIGSEGV || sig == SIGBUS) {
        record.NumberParameters = 2;
        record.ExceptionInformation[1] =
            reinterpret_cast<ULONG_PTR>(info != nullptr ? info->si_addr : nullptr);
    }
    // The CONTEXT carries the raw ucontext and the signal number.
    CONTEXT host{context, sig};
    EXCEPTION_POINTERS pointers{&record, &host};
    LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
    LONG verdict = filter != nullptr ? filter(&pointers) : EXCEPTION_CONTINUE_SEARCH;
    // The note is written whatever the verdict, and the process ends through the default action in
    // every case.
    write_crash_note(sig, record, verdict, filter != nullptr);
    // The default action ends the process once the handler returns.
    struct sigaction dfl {};
    // The signal is blocked while its handler runs, so the raise below stays pending until the
    // return and then meets the default action.
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

}  // namespace

namespace compat {

void install_crash_handler() {
    // The exchange makes every later call return at once.
    if (g_installed.exchange(true)) {
        return;
    }
    // The root is copied now because the handler may not allocate; a root too long for the buffer
    // leaves it empty, and then no note is written.
    if (auto root = machine_root(); root && root->size() < sizeof g_root) {
        std::memcpy(g_root, root->c_str(), root->size() + 1);
    }
    // An alternate signal stack applies only to the thread that registers it.
    stack_t stack{};
    stack.ss_sp = g_alt_stack;
    stack.ss_size = sizeof g_alt_stack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) {
        ::sigaction(sig, &action, nullptr);
    }
}

void set_crash_report_folder(std::u16string_view folder) {
    std::string text = to_utf8(folder);
    // Truncated to 1023 bytes so the handler can read it as a NUL-terminated string.
    size_t n = std::min(text.size(), sizeof g_report_folder - 1);
    std::memcpy(g_report_folder, text.data(), n);
    g_report_folder[n] = 0;
}

}  // namespace compat

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(
    LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter) {
    // Installs the handler on first use. A null filter removes the filter but leaves the handler
    // in place.
    compat::install_crash_handler();
    return g_filter.exchange(lpTopLevelExceptionFilter);
}

BOOL MiniDumpWriteDump(HANDLE hProcess, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE DumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION ExceptionParam, const void *UserStreamParam,
                       const void *CallbackParam) {
    (void)hProcess;
    // Writes a short text note, not a dump format, and accepts only MiniDumpNormal with no user
    // streams and no callback.
    if (DumpType != MiniDumpNormal || UserStreamParam != nullptr || CallbackParam != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string note = "KQ minidump\nprocess\t" + std::to_string(ProcessId);
    DWORD code = 0;
    const void *address = nullptr;
    if (ExceptionParam != nullptr) {
        note += "\nthread\t" + std::to_string(ExceptionParam->ThreadId);
        if (ExceptionParam->ExceptionPointers != nullptr &&
            ExceptionParam->ExceptionPointers->ExceptionRecord != nullptr) {
            code = ExceptionParam->ExceptionPointers->ExceptionRecord->ExceptionCode;
            address = ExceptionParam->ExceptionPointers->ExceptionRecord->ExceptionAddress;
        }
    }
    char text[64];
    std::snprintf(text, sizeof text, "\ncode\t0x%08X\naddress\t%p\n", static_cast<unsigned>(code),
                  address);
    note += text;
    DWORD written = 0;
    if (!WriteFile(hFile, note.data(), static_cast<DWORD>(note.size()), &written, nullptr)) {
        return FALSE;
    }
    // A short write gives FALSE without setting an error here.
    return written == note.size() ? TRUE : FALSE;
}
