// The installed programs on Windows as a user's machine has them, and the
// system's view of their processes: the product's files copied into the
// Wine prefix's Program Files, processes found by name, their image path
// and command line, and bounded waits.
#pragma once

#include <windows.h>

#include "windows_system.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace winclient {

// The program folder's parts: C:\Program Files\kqvelmora with Program\ and
// SKP\ inside, as the installer lays them out.
struct Installed {
    std::wstring root;     // no trailing "\"
    std::wstring program;  // root + "\Program\KQVelmora.exe"
    std::wstring folder;   // root + "\Program\"
};

// Copies the product payload's staged tree (a folder of the build) into
// Program Files; empty fields when a copy failed.
Installed install_product(const std::string &staged_tree);

std::wstring wide(const std::string &text);
std::string narrow(const std::wstring &text);

std::string read_file(const std::wstring &path);
bool write_file(const std::wstring &path, const std::string &bytes);
using win_system::exists;
std::wstring temp_folder();  // GetTempPathW without its trailing "\"

// The files below folder, relative, with "\" separators, sorted.
std::vector<std::wstring> tree(const std::wstring &folder);

// Starts a program as a double-click does (the shell's "open"); its
// process handle, or nullptr.
HANDLE start_as_user(const std::wstring &program);

// The ids of the running processes whose image name is name (no case).
std::vector<DWORD> processes_named(const std::wstring &name);
// The full image path of a process, "" when it cannot be read.
std::wstring image_path(DWORD pid);
// The command line a process was started with, read from its parameters
// block; "" when it cannot be read.
std::wstring command_line(DWORD pid);

// Polls done until it holds or limit passes.
using win_system::wait_until;

// A named object of the session exists.
bool mutex_exists(const wchar_t *name);
bool event_exists(const wchar_t *name);

// Ends the given processes (those still running), waiting for each.
void end_processes(const std::vector<DWORD> &pids);

}  // namespace winclient
