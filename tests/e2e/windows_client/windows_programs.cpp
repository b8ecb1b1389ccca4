#include "windows_programs.h"

#include <shlobj.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;

namespace winclient {

std::wstring wide(const std::string &text) {
    if (text.empty()) {
        return {};
    }
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring &text) {
    if (text.empty()) {
        return {};
    }
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::string read_file(const std::wstring &path) {
    std::ifstream in(fs::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::wstring &path, const std::string &bytes) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(fs::path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool exists(const std::wstring &path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring temp_folder() {
    wchar_t buf[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    std::wstring out(buf, n);
    while (!out.empty() && out.back() == L'\\') {
        out.pop_back();
    }
    return out;
}

Installed install_product(const std::string &staged_tree) {
    wchar_t program_files[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, 0, program_files) != S_OK) {
        return {};
    }
    Installed out;
    out.root = std::wstring(program_files) + L"\\kqvelmora";
    std::error_code ec;
    fs::copy(fs::path(wide(staged_tree)), fs::path(out.root),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) {
        return {};
    }
    out.folder = out.root + L"\\Program\\";
    out.program = out.folder + L"KQVelmora.exe";
    return out;
}

std::vector<std::wstring> tree(const std::wstring &folder) {
    std::vector<std::wstring> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(fs::path(folder), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_directory()) {
            out.push_back(fs::relative(it->path(), fs::path(folder)).make_preferred().wstring());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

HANDLE start_as_user(const std::wstring &program) {
    SHELLEXECUTEINFOW start{};
    start.cbSize = sizeof start;
    start.fMask = SEE_MASK_NOCLOSEPROCESS;
    start.lpVerb = L"open";
    start.lpFile = program.c_str();
    start.nShow = SW_SHOWNORMAL;
    return ShellExecuteExW(&start) ? start.hProcess : nullptr;
}

std::vector<DWORD> processes_named(const std::wstring &name) {
    std::vector<DWORD> out;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return out;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (lstrcmpiW(entry.szExeFile, name.c_str()) == 0) {
            out.push_back(entry.th32ProcessID);
        }
    }
    CloseHandle(snapshot);
    return out;
}

std::wstring image_path(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return {};
    }
    wchar_t buf[MAX_PATH * 2] = {};
    DWORD size = MAX_PATH * 2;
    std::wstring out;
    if (QueryFullProcessImageNameW(process, 0, buf, &size)) {
        out.assign(buf, size);
    }
    CloseHandle(process);
    return out;
}

std::wstring command_line(DWORD pid) {
    using QueryFn = NTSTATUS(WINAPI *)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (query == nullptr || process == nullptr) {
        if (process != nullptr) {
            CloseHandle(process);
        }
        return {};
    }
    std::wstring out;
    PROCESS_BASIC_INFORMATION basic{};
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) == 0 &&
        ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) &&
        ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters,
                          nullptr)) {
        std::wstring text(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
        if (ReadProcessMemory(process, parameters.CommandLine.Buffer, text.data(),
                              parameters.CommandLine.Length, nullptr)) {
            out = text;
        }
    }
    CloseHandle(process);
    return out;
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool mutex_exists(const wchar_t *name) {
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

void end_processes(const std::vector<DWORD> &pids) {
    for (DWORD pid : pids) {
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        if (process != nullptr) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, 10000);
            CloseHandle(process);
        }
    }
}

}  // namespace winclient
