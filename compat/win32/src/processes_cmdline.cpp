// Windows command lines: splitting by the system's rules and the program's
// own command line.
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "kqwin32/errors.h"
#include "kqwin32/machine.h"
#include "kqwin32/paths.h"
#include "kqwin32/text.h"
#include "kqwin32/winmain.h"
#include "processes_internal.h"

namespace compat {

namespace {

// Only space and tab separate arguments.
bool blank(char16_t c) {
    return c == u' ' || c == u'\t';
}

// Arguments from pos on, each ended by a blank outside quotes.
void parse_arguments(std::u16string_view s, size_t pos, std::vector<std::u16string> *out) {
    // Backslashes are literal unless a quote follows: then each pair gives one backslash, and an
    // odd run also makes that quote literal, so a\\\"b gives a\"b. Inside quotes a doubled quote
    // is one literal quote.
    for (;;) {
        while (pos < s.size() && blank(s[pos])) {
            ++pos;
        }
        if (pos >= s.size()) {
            return;
        }
        std::u16string arg;
        bool quoted = false;
        while (pos < s.size() && (quoted || !blank(s[pos]))) {
            char16_t c = s[pos];
            if (c == u'\\') {
                size_t n = 0;
                while (pos < s.size() && s[pos] == u'\\') {
                    ++n;
                    ++pos;
                }
                if (pos < s.size() && s[pos] == u'"') {
                    arg.append(n / 2, u'\\');
                    if (n % 2 == 1) {
                        arg.push_back(u'"');
                        ++pos;
                    }
                    // An even run leaves the quote to toggle below.
                } else {
                    arg.append(n, u'\\');
                }
            } else if (c == u'"') {
                if (quoted && pos + 1 < s.size() && s[pos + 1] == u'"') {
                    arg.push_back(u'"');
                    pos += 2;
                } else {
                    quoted = !quoted;
                    ++pos;
                }
            } else {
                arg.push_back(c);
                ++pos;
            }
        }
        // The argument is kept even when empty, so a "" b gives three arguments, the middle one
        // empty.
        out->push_back(std::move(arg));
    }
}

std::string host_program_path() {
    char target[PATH_MAX];
    // One byte is held back and the returned length is used, since readlink adds no terminator; a
    // failure gives an empty path.
    ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The parameters the program was started with: KQ_CMDLINE, else its
// arguments joined with Windows quoting.
std::u16string own_parameters() {
    std::string raw;
    if (FILE *f = std::fopen("/proc/self/cmdline", "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
            raw.append(buffer, n);
        }
        std::fclose(f);
    }
    std::vector<char *> argv;
    // The pointers aim into raw, which outlives the call below; an unreadable or empty cmdline
    // gives a count of zero.
    for (size_t start = 0; start < raw.size();) {
        argv.push_back(raw.data() + start);
        start = raw.find('\0', start);
        start = start == std::string::npos ? raw.size() : start + 1;
    }
    return program_parameters(static_cast<int>(argv.size()), argv.data());
}

// A deque keeps earlier strings in place as new ones are added, which keeps handed-out pointers
// valid; current says whether the last text still stands.
struct CommandLineCache {
    std::mutex mutex;
    // Earlier texts stay alive: callers keep the pointer for the process's life.
    std::deque<std::u16string> texts;
    bool current = false;
};

CommandLineCache &cache() {
    // Allocated once and never freed, so it survives static destruction; the hook registered here
    // clears current so the next GetCommandLineW builds a fresh text.
    static CommandLineCache *c = [] {
        auto *made = new CommandLineCache;
        register_reset_hook([] {
            std::lock_guard<std::mutex> lock(cache().mutex);
            cache().current = false;
        });
        return made;
    }();
    return *c;
}

}  // namespace

// Reads the program name by its simpler rule: a leading quote runs to the next quote with no
// escapes, or to the end if unclosed; otherwise the name ends at a blank. Returns where the rest
// starts: for "C:\a b\x.exe" -y the token is C:\a b\x.exe and the result 14.
size_t first_token(std::u16string_view s, std::u16string *token) {
    if (!s.empty() && s[0] == u'"') {
        size_t close = s.find(u'"', 1);
        if (close == std::u16string_view::npos) {
            *token = std::u16string(s.substr(1));
            return s.size();
        }
        *token = std::u16string(s.substr(1, close - 1));
        return close + 1;
    }
    size_t end = 0;
    while (end < s.size() && !blank(s[end])) {
        ++end;
    }
    *token = std::u16string(s.substr(0, end));
    return end;
}

std::u16string own_program_path() {
    return host_to_win32(host_program_path());
}

std::vector<std::u16string> split_windows_arguments(std::u16string_view text) {
    std::vector<std::u16string> args;
    parse_arguments(text, 0, &args);
    return args;
}

std::u16string build_command_line(std::u16string_view program, std::u16string_view parameters) {
    // The program is always quoted; the parameters follow one space only when there are any.
    std::u16string line = u"\"" + std::u16string(program) + u"\"";
    if (!parameters.empty()) {
        line += u' ';
        line += parameters;
    }
    return line;
}

}  // namespace compat

LPWSTR GetCommandLineW() {
    compat::CommandLineCache &c = compat::cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Built once per reset; older texts stay in the deque, so an earlier pointer still reads its
    // old text.
    if (!c.current) {
        c.texts.push_back(
            compat::build_command_line(compat::own_program_path(), compat::own_parameters()));
        c.current = true;
    }
    return c.texts.back().data();
}

LPWSTR *CommandLineToArgvW(LPCWSTR lpCmdLine, int *pNumArgs) {
    if (pNumArgs == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::u16string> args;
    // Null or empty input gives a single argument, the program's own path.
    if (lpCmdLine == nullptr || lpCmdLine[0] == 0) {
        args.push_back(compat::own_program_path());
    } else {
        std::u16string_view line(lpCmdLine);
        std::u16string program;
        // The first token follows the program-name rule and the rest the argument rule, so
        // backslashes and quotes are treated differently in each.
        size_t rest = compat::first_token(line, &program);
        args.push_back(std::move(program));
        compat::parse_arguments(line, rest, &args);
    }
    // One block: the pointer array, then the NUL-terminated texts.
    size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
    // With 8-byte pointers, arguments "a" and "bc" need 3 * 8 = 24 bytes of pointers plus (2 + 3)
    // * 2 = 10 of text, 34 in all.
    for (const auto &a : args) {
        bytes += (a.size() + 1) * sizeof(char16_t);
    }
    auto *block = static_cast<unsigned char *>(std::malloc(bytes));
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto **argv = reinterpret_cast<LPWSTR *>(block);
    auto *text = reinterpret_cast<char16_t *>(block + (args.size() + 1) * sizeof(LPWSTR));
    for (size_t i = 0; i < args.size(); ++i) {
        argv[i] = text;
        std::memcpy(text, args[i].data(), args[i].size() * sizeof(char16_t));
        text[args[i].size()] = 0;
        text += args[i].size() + 1;
    }
    // A null pointer ends the array after the last argument.
    argv[args.size()] = nullptr;
    *pNumArgs = static_cast<int>(args.size());
    return argv;
}
