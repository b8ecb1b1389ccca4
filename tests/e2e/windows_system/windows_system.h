// What the suite reads back from the system, through its own calls: folders,
// files, registry values, shell links, processes, windows and resources.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace win_system {

std::wstring wide(const std::u16string &text);
std::string utf8(const std::wstring &text);
std::wstring from_utf8(const std::string &text);
std::wstring lower(std::wstring text);

// A known folder of the current user or the machine (a CSIDL), no trailing
// backslash.
std::wstring folder(int csidl);
// The temporary folder, with its trailing backslash.
std::wstring temp_folder();
// A Linux path as Wine's drive Z: shows it.
std::wstring from_linux(const std::string &path);

bool exists(const std::wstring &path);
std::optional<std::string> read_file(const std::wstring &path);
bool write_file(const std::wstring &path, const std::string &bytes);

// Every entry below a folder, relative, lower-case; folders end with "\".
std::set<std::wstring> tree(const std::wstring &root);

// Polls until done() or the limit; done()'s last answer.
bool wait_until(const std::function<bool()> &done,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// A registry value as text: "REG_SZ:<text>", "REG_DWORD:<n>", "type <t>:<n bytes>".
std::optional<std::wstring> value(HKEY root, const std::wstring &key, const std::wstring &name);
// The value names of a key, lower-case; nullopt when the key is missing.
std::optional<std::set<std::wstring>> value_names(HKEY root, const std::wstring &key);
HKEY root_named(const std::u16string &name);

struct LinkData {
    std::wstring target;
    std::wstring arguments;
    std::wstring working_dir;
    std::wstring icon_file;
    int icon_index = -1;
    int show_cmd = -1;
    std::wstring description;
};
// A .lnk file read back through IShellLinkW and IPersistFile.
std::optional<LinkData> read_link(const std::wstring &path);

struct ProcessSeen {
    DWORD pid = 0;
    std::wstring image;  // the full path of its program
    std::wstring command_line;
    std::wstring current_dir;
};
// What can be read of a running process; only pid when it cannot be opened.
ProcessSeen process_seen(DWORD pid);
// The processes whose program file is named name (without case).
std::vector<ProcessSeen> processes_named(const std::wstring &name);
// Ends the process by its id and waits for its end (bounded).
bool end_process(DWORD pid);

// Starts a command line (as CreateProcessW takes it); its process handle, or
// null.
HANDLE start(const std::wstring &command_line);
// Starts a command line and waits for its end;
// the exit code, or nullopt after the limit (the process is then ended).
std::optional<DWORD> run(const std::wstring &command_line, std::chrono::milliseconds limit);

// A resource's bytes from a program file (without running it).
std::optional<std::string> resource(const std::wstring &program, const wchar_t *type, int id,
                                    WORD language);
// Replaces a resource's bytes in a program file (BeginUpdateResourceW).
bool replace_resource(const std::wstring &program, const wchar_t *type, int id, WORD language,
                      const std::string &bytes);

// The texts of a top-level dialog's static controls, found by its caption.
std::optional<std::vector<std::wstring>> dialog_texts(const std::wstring &caption, HWND *window);

}  // namespace win_system
