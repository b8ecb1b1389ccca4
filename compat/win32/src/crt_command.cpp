// The built-in command interpreter: `rd /S /Q` and `del`, split as cmd splits
// them, run through the Win32 file calls. Programs build these lines from
// script text and folder names; a shell would let "&" or "|" in such text run
// anything, so no shell is ever called and a line with shell metacharacters
// outside quotes is refused whole before anything happens.
#include <string>
#include <vector>

#include "kqwin32/crt.h"
#include "kqwin32/errors.h"
#include "kqwin32/files.h"
#include "kqwin32/paths.h"
#include "kqwin32/record.h"
#include "kqwin32/text.h"

namespace compat {

namespace {

constexpr int kExitRefused = 1;
constexpr int kExitUnknownCommand = 9009;

bool is_separator(char16_t c) {
    return c == u' ' || c == u'\t' || c == u',' || c == u';' || c == u'=';
}

bool is_metacharacter(char16_t c) {
    return c == u'&' || c == u'|' || c == u'<' || c == u'>' || c == u'^' || c == u'%';
}

// The line is refused when a metacharacter stands outside quotes or a control
// character (a line break would end the command early in cmd) anywhere.
bool is_refused(std::u16string_view line) {
    bool quoted = false;
    for (char16_t c : line) {
        if ((c < 0x20 && c != u'\t') || c == 0x7F) {
            return true;
        }
        if (c == u'"') {
            quoted = !quoted;
        } else if (!quoted && is_metacharacter(c)) {
            return true;
        }
    }
    return false;
}

// A name as given, without blanks: "" and " " name nothing (and must never
// resolve to the current folder).
bool names_nothing(std::u16string_view name) {
    return name.find_first_not_of(u" \t") == std::u16string_view::npos;
}

bool is_under(std::u16string_view folder, std::u16string_view path) {
    if (path.size() < folder.size() || !equal_without_case(path.substr(0, folder.size()), folder)) {
        return false;
    }
    return path.size() == folder.size() || folder.back() == u'\\' || path[folder.size()] == u'\\';
}

// Collects the first failure of a command that goes on after failures.
class Failures {
  public:
    void note(DWORD code) {
        if (first_ == 0) {
            first_ = code != 0 ? code : ERROR_GEN_FAILURE;
        }
    }
    void note_last_error() { note(GetLastError()); }
    int exit_code() const { return static_cast<int>(first_); }

  private:
    DWORD first_ = 0;
};

// Deletes one entry found in a tree: read-only files go too, as rd /S removes
// them; a link goes by itself.
void delete_entry(const std::u16string &path, DWORD attributes, Failures *failures) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // Only a link to a folder reaches here: RemoveDirectoryW drops the link.
        if (!RemoveDirectoryW(path.c_str())) {
            failures->note_last_error();
        }
        return;
    }
    if (DeleteFileW(path.c_str())) {
        return;
    }
    if (GetLastError() == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) &&
        DeleteFileW(path.c_str())) {
        return;
    }
    failures->note_last_error();
}

// Removes a folder with everything below it, depth first without recursion
// (a deep tree cannot exhaust the stack), never entering a link. Failures are
// noted and the walk goes on, as rd /S does. The current folder and the
// drive root lose their contents but stay.
void remove_tree(const std::u16string &root, Failures *failures) {
    struct Frame {
        std::u16string path;
        bool listed;
    };
    std::u16string current = current_directory();
    std::vector<Frame> stack{{root, false}};
    while (!stack.empty()) {
        if (!stack.back().listed) {
            stack.back().listed = true;
            std::u16string folder = stack.back().path;
            WIN32_FIND_DATAW data;
            HANDLE find = FindFirstFileW((folder + u"\\*").c_str(), &data);
            if (find == INVALID_HANDLE_VALUE) {
                failures->note_last_error();
                continue;
            }
            do {
                std::u16string_view name(data.cFileName);
                if (name == u"." || name == u"..") {
                    continue;
                }
                std::u16string child = folder + u"\\" + std::u16string(name);
                DWORD attributes = data.dwFileAttributes;
                if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                    (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                    stack.push_back({std::move(child), false});
                } else {
                    delete_entry(child, attributes, failures);
                }
            } while (FindNextFileW(find, &data));
            FindClose(find);
            continue;
        }
        std::u16string folder = std::move(stack.back().path);
        stack.pop_back();
        if (folder.size() <= 3) {
            failures->note(ERROR_ACCESS_DENIED);  // "C:\" itself
        } else if (is_under(folder, current)) {
            failures->note(ERROR_SHARING_VIOLATION);
        } else if (!RemoveDirectoryW(folder.c_str())) {
            failures->note_last_error();
        }
    }
}

int run_rd(const ParsedCommand &command) {
    bool subtree = false, quiet = false;
    std::vector<std::u16string> folders;
    for (const auto &argument : command.arguments) {
        if (!argument.is_switch) {
            folders.push_back(argument.text);
        } else if (equal_without_case(argument.text, u"S")) {
            subtree = true;
        } else if (equal_without_case(argument.text, u"Q")) {
            quiet = true;
        } else {
            return kExitRefused;  // an unknown switch
        }
    }
    // Without /S and /Q rd would ask or keep non-empty folders: not offered.
    if (!subtree || !quiet || folders.empty()) {
        return kExitRefused;
    }
    Failures failures;
    for (const auto &name : folders) {
        if (names_nothing(name)) {
            failures.note(ERROR_INVALID_NAME);
            continue;
        }
        auto path = resolve_path(name);
        if (!path) {
            failures.note_last_error();
            continue;
        }
        if (refuse_read_only(*path, "rd")) {
            failures.note(ERROR_ACCESS_DENIED);
            continue;
        }
        DWORD attributes = GetFileAttributesW(path->win.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            failures.note_last_error();
        } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            failures.note(ERROR_DIRECTORY);
        } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            delete_entry(path->win, attributes, &failures);
        } else {
            remove_tree(path->win, &failures);
        }
    }
    return failures.exit_code();
}

// del takes file names only; a name that is missing, a folder or refused is
// passed over and the rest still go. Like cmd's del, the exit code stays 0
// then; only a malformed command gives 1.
int run_del(const ParsedCommand &command) {
    std::vector<std::u16string> names;
    for (const auto &argument : command.arguments) {
        // Switches and wildcards are not offered: refused before anything goes.
        if (argument.is_switch || argument.text.find_first_of(u"*?") != std::u16string::npos) {
            return kExitRefused;
        }
        names.push_back(argument.text);
    }
    if (names.empty()) {
        return kExitRefused;
    }
    for (const auto &name : names) {
        if (names_nothing(name)) {
            continue;
        }
        DWORD attributes = GetFileAttributesW(name.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES ||
            ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
             (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)) {
            continue;
        }
        DeleteFileW(name.c_str());
    }
    return 0;
}

int execute(std::u16string_view line) {
    auto command = parse_command(line);
    if (!command) {
        return kExitRefused;
    }
    if (command->name.empty()) {
        return 0;
    }
    if (equal_without_case(command->name, u"rd") || equal_without_case(command->name, u"rmdir")) {
        return run_rd(*command);
    }
    if (equal_without_case(command->name, u"del") || equal_without_case(command->name, u"erase")) {
        return run_del(*command);
    }
    return kExitUnknownCommand;
}

int record_exit(std::u16string_view line, int code) {
    record(Log::calls, "cmd", {field(line), std::to_string(code)});
    return code;
}

size_t skip_blanks(std::u16string_view text, size_t i) {
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) {
        ++i;
    }
    return i;
}

}  // namespace

std::optional<ParsedCommand> parse_command(std::u16string_view line) {
    if (is_refused(line)) {
        return std::nullopt;
    }
    ParsedCommand out;
    size_t i = 0;
    while (i < line.size() && (is_separator(line[i]) || line[i] == u'@')) {
        ++i;
    }
    // The command word ends at a separator, a switch or a quote ("rd/S" is rd).
    while (i < line.size() && !is_separator(line[i]) && line[i] != u'/' && line[i] != u'"') {
        out.name += line[i++];
    }
    if (out.name.empty() && i < line.size()) {
        // A quoted or switch-like word names no built-in command.
        out.name = line.substr(i, line.find_first_of(u" \t", i) - i);
        return out;
    }
    while (i < line.size()) {
        if (is_separator(line[i])) {
            ++i;
            continue;
        }
        CommandArgument argument;
        if (line[i] == u'/') {
            argument.is_switch = true;
            ++i;
            while (i < line.size() && !is_separator(line[i]) && line[i] != u'/' &&
                   line[i] != u'"') {
                argument.text += line[i++];
            }
        } else {
            bool quoted = false;
            for (; i < line.size(); ++i) {
                char16_t c = line[i];
                if (c == u'"') {
                    quoted = !quoted;
                } else if (!quoted && (is_separator(c) || c == u'/')) {
                    break;
                } else {
                    argument.text += c;
                }
            }
        }
        out.arguments.push_back(std::move(argument));
    }
    return out;
}

int run_command(std::u16string_view line) {
    return record_exit(line, execute(line));
}

int run_interpreter_command(std::u16string_view command) {
    size_t start = skip_blanks(command, 0);
    if (start < command.size() && command[start] == u'"') {
        std::u16string stripped(command.substr(start + 1));
        size_t last = stripped.rfind(u'"');
        if (last != std::u16string::npos) {
            stripped.erase(last, 1);
        }
        return run_command(stripped);
    }
    return run_command(command);
}

}  // namespace compat
