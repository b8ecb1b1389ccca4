// The C runtime's calls on Windows paths, mapped through the machine root, and
// the built-in command interpreter that `system`, WinExec and "cmd /C" lines
// run. Where glibc owns a name (fopen, remove, system) the call is crt_<name>.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kqwin32/types.h"

#ifdef _WIN32
// The C runtime is the system's: its own finds, folders and time; the wide
// calls take char16_t text here, cast at the boundary.
#include <direct.h>
#include <io.h>
#include <time.h>

#include <cstdlib>

inline FILE *_wfopen(const char16_t *filename, const char16_t *mode) {
    return ::_wfopen(reinterpret_cast<const wchar_t *>(filename),
                     reinterpret_cast<const wchar_t *>(mode));
}
inline FILE *crt_fopen(const char *filename, const char *mode) {
    return std::fopen(filename, mode);
}
inline int _wremove(const char16_t *path) {
    return ::_wremove(reinterpret_cast<const wchar_t *>(path));
}
inline int crt_remove(const char *path) {
    return std::remove(path);
}
inline int crt_system(const char *command) {
    return std::system(command);
}
#else
using __time64_t = int64_t;
using _fsize_t = uint32_t;

inline constexpr unsigned _A_NORMAL = 0x00;
inline constexpr unsigned _A_RDONLY = 0x01;
inline constexpr unsigned _A_HIDDEN = 0x02;
inline constexpr unsigned _A_SYSTEM = 0x04;
inline constexpr unsigned _A_SUBDIR = 0x10;
inline constexpr unsigned _A_ARCH = 0x20;

struct _finddata64i32_t {
    unsigned attrib;
    __time64_t time_create;
    __time64_t time_access;
    __time64_t time_write;
    _fsize_t size;
    char name[260];
};

// Modes "r", "w", "a", each with an optional "+", "b" or "t" (files are
// always binary here). Files open with read and write sharing, as the CRT
// does. NULL with errno (ENOENT, EACCES, EEXIST, EINVAL, ...) on failure.
FILE *_wfopen(const char16_t *filename, const char16_t *mode);
// The same with an ANSI path and mode.
FILE *crt_fopen(const char *filename, const char *mode);
// 0, or -1 with errno.
int _wremove(const char16_t *path);
int crt_remove(const char *path);
int _rmdir(const char *dirname);
int _mkdir(const char *dirname);

// A find over an ANSI pattern: "." and ".." come first, as FindFirstFileW
// gives them. -1 with errno ENOENT when nothing matches.
intptr_t _findfirst64i32(const char *filespec, _finddata64i32_t *fileinfo);
// 0, or -1 with errno ENOENT at the end.
int _findnext64i32(intptr_t handle, _finddata64i32_t *fileinfo);
int _findclose(intptr_t handle);

__time64_t _time64(__time64_t *destTime);

// Runs command (ANSI) through the built-in interpreter and gives its exit
// code; a NULL command asks whether an interpreter exists (1).
int crt_system(const char *command);

namespace compat {

// --- The built-in command interpreter ---
// It knows `rd`/`rmdir /S /Q` and `del`/`erase`; other commands give 9009. It
// never calls a shell: a line holding & | < > ^ % outside quotes, or a control
// character anywhere, is refused whole with exit code 1 and changes nothing.
// Deletes never follow links: a link goes by itself, its target stays. Every
// line is recorded in calls.log as "cmd", line, exit code.

// One argument as cmd splits it: quotes group and are dropped; outside quotes
// blanks, tabs, ',', ';' and '=' separate, and '/' starts a switch.
struct CommandArgument {
    std::u16string text;  // a switch's text follows its '/'
    bool is_switch = false;
};
struct ParsedCommand {
    std::u16string name;  // empty for a blank line
    std::vector<CommandArgument> arguments;
};
// Nothing when the line must be refused (metacharacters outside quotes or
// control characters).
std::optional<ParsedCommand> parse_command(std::u16string_view line);

// Runs one command line (what `system` and "cmd /C" receive); the exit code.
int run_command(std::u16string_view line);

// What follows "cmd /C": a command in quotes loses its first and last quote,
// as cmd strips them, then runs as run_command does. The starting calls
// (WinExec, ShellExecuteW, CreateProcessW) hand "CMD /C" lines here
// (compat::set_command_interpreter, in area_links.cpp).
int run_interpreter_command(std::u16string_view command);

}  // namespace compat
#endif  // _WIN32
