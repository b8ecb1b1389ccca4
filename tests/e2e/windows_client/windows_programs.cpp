/*
 * Gives the end-to-end tests plain helpers over win_system and the Win32 API: text conversion,
 * whole-file reads and writes, copying the staged product tree into Program Files, sorted file
 * listings, shell starts, process lookup by name with image path and command line, and checks for
 * named objects. The functions keep no state of their own and can be called in any order.
 */
#include "windows_programs.h"

#include <shlobj.h>

#include <algorithm>
#include <filesystem>

#include "windows_system.h"

namespace fs = std::filesystem;

namespace winclient {

std::wstring wide(const std::string &text) {
    return win_system::from_utf8(text);
}

std::string narrow(const std::wstring &text) {
    return win_system::utf8(text);
}

// A missing or unreadable file comes back as "", the same as an empty file.
std::string read_file(const std::wstring &path) {
    return win_system::read_file(path).value_or("");
}

bool write_file(const std::wstring &path, const std::string &bytes) {
    std::error_code ec;
    // Parent folders are made first; an error here is ignored and the write's own result decides.
    fs::create_directories(fs::path(path).parent_path(), ec);
    return win_system::write_file(path, bytes);
}

std::wstring temp_folder() {
    std::wstring out = win_system::temp_folder();
    while (!out.empty() && out.back() == L'\\') {
        out.pop_back();
    }
    return out;
}

Installed install_product(const std::string &staged_tree) {
    wchar_t program_files[MAX_PATH] = {};
    // If Program Files cannot be found, all fields stay empty, which SetUp checks.
    if (SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, 0, program_files) != S_OK) {
        return {};
    }
    Installed out;
    out.root = std::wstring(program_files) + L"\\kqvelmora";
    std::error_code ec;
    // Recursive copy with overwrite, so a rerun in the same prefix replaces files already there.
    fs::copy(fs::path(wide(staged_tree)), fs::path(out.root),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) {
        return {};
    }
    // folder ends in "\" so file names are appended directly.
    out.folder = out.root + L"\\Program\\";
    out.program = out.folder + L"KQVelmora.exe";
    return out;
}

std::vector<std::wstring> tree(const std::wstring &folder) {
    std::vector<std::wstring> out;
    std::error_code ec;
    // Listing stops at the first error and returns what it found so far.
    for (auto it = fs::recursive_directory_iterator(fs::path(folder), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_directory()) {
            // Only files, made relative and given "\" separators, e.g. root\Program\KQVelmora.exe
            // becomes "Program\KQVelmora.exe"; the sort lets two listings compare equal.
            out.push_back(fs::relative(it->path(), fs::path(folder)).make_preferred().wstring());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

HANDLE start_as_user(const std::wstring &program) {
    SHELLEXECUTEINFOW start{};
    start.cbSize = sizeof start;
    // This flag makes the shell hand back the process handle; the caller must close it.
    start.fMask = SEE_MASK_NOCLOSEPROCESS;
    start.lpVerb = L"open";
    start.lpFile = program.c_str();
    start.nShow = SW_SHOWNORMAL;
    return ShellExecuteExW(&start) ? start.hProcess : nullptr;
}

std::vector<DWORD> processes_named(const std::wstring &name) {
    std::vector<DWORD> out;
    for (const win_system::ProcessSeen &seen : win_system::processes_named(name)) {
        out.push_back(seen.pid);
    }
    return out;
}

std::wstring image_path(DWORD pid) {
    return win_system::process_seen(pid).image;
}

std::wstring command_line(DWORD pid) {
    return win_system::process_seen(pid).command_line;
}

bool mutex_exists(const wchar_t *name) {
    // The mutex is opened only to see whether it exists; the handle is closed at once.
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, name);
    if (h != nullptr) {
        CloseHandle(h);
    }
    return h != nullptr;
}

bool event_exists(const wchar_t *name) {
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name);
    if (h != nullptr) {
        CloseHandle(h);
    }
    return h != nullptr;
}

// The result of each end_process call is ignored.
void end_processes(const std::vector<DWORD> &pids) {
    for (DWORD pid : pids) {
        win_system::end_process(pid);
    }
}

}  // namespace winclient
