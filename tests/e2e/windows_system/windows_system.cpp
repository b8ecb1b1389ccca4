/*
 * Gives end-to-end tests ways to read Windows state back and to drive processes. It covers UTF-16
 * and UTF-8 conversion, known folders and Wine Z: paths, whole-file reads and writes, recursive
 * folder listings, polling, registry values rendered as tagged text, shell links read through COM,
 * process details read from another process's memory, starting and ending processes, PE resources
 * and the static texts of dialogs. The functions share no state: each opens and closes its own
 * handles within the call. lower() is the common normalisation, so the results of tree,
 * value_names and processes_named can be compared without regard to case.
 */
#include "windows_system.h"

#include <shlobj.h>
#include <shobjidl.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <thread>

namespace win_system {

std::wstring wide(const std::u16string &text) {
    // Each char16_t unit is copied into a wchar_t. Both are 16-bit on Windows, so surrogate pairs
    // pass through unchanged.
    return std::wstring(text.begin(), text.end());
}

std::string utf8(const std::wstring &text) {
    if (text.empty()) {
        return "";
    }
    // The first call, with a null buffer, returns the byte count and the second call fills the
    // string; for example, L"é" gives n = 2. If the conversion fails, n is 0 and the result is
    // empty.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::wstring from_utf8(const std::string &text) {
    if (text.empty()) {
        return {};
    }
    // Uses the same two passes as utf8: a size query, then a fill of exactly n UTF-16 units.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::wstring lower(std::wstring text) {
    // Lowers in place over the exact length, so an embedded null does not stop it. The by-value
    // copy is the one that is returned.
    CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

std::wstring folder(int csidl) {
    wchar_t path[MAX_PATH] = {};
    // Any result other than S_OK, including S_FALSE for a folder that does not exist yet, yields
    // an empty string.
    if (SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) {
        return L"";
    }
    return path;
}

std::wstring temp_folder() {
    wchar_t path[MAX_PATH] = {};
    // n is the number of characters written without the terminating null, so a failure (0) gives
    // an empty string.
    DWORD n = GetTempPathW(MAX_PATH, path);
    return std::wstring(path, n);
}

std::wstring from_linux(const std::string &path) {
    std::wstring out = L"Z:";
    // Bytes are widened one at a time. For example, "/tmp/x" becomes "Z:\tmp\x".
    for (char c : path) {
        out += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    return out;
}

bool exists(const std::wstring &path) {
    // Any readable attributes count as existing, for files and folders alike.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::string> read_file(const std::wstring &path) {
    // FILE_SHARE_WRITE lets the read succeed while another process still holds the file open for
    // writing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::string out;
    char buffer[65536];
    DWORD got = 0;
    // The loop stops at end of file (got == 0) or on a read error. Bytes read before an error are
    // still returned.
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        out.append(buffer, got);
    }
    CloseHandle(file);
    return out;
}

bool write_file(const std::wstring &path, const std::string &bytes) {
    // CREATE_ALWAYS truncates or creates the file, and share mode 0 shuts out other openers while
    // it is written.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    // Succeeds only if the single WriteFile call succeeded and every byte was written.
    return ok && written == bytes.size();
}

namespace {

void walk(const std::wstring &root, const std::wstring &relative, std::set<std::wstring> &out,
          int depth) {
    // Limits recursion to 33 levels of folders below root.
    if (depth > 32) {
        return;
    }
    WIN32_FIND_DATAW found;
    // relative is either empty or ends in a backslash, so root "C:\r" with relative "a\" searches
    // "C:\r\a\*".
    HANDLE find = FindFirstFileW((root + L"\\" + relative + L"*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        const std::wstring name = found.cFileName;
        // Skipping the self and parent entries keeps the walk from recursing into itself.
        if (name == L"." || name == L"..") {
            continue;
        }
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            const std::wstring sub = relative + name + L"\\";
            // A folder is recorded, with its trailing backslash, before its contents are listed,
            // so an empty folder still appears: "Sub\" is stored as "sub\".
            out.insert(lower(sub));
            walk(root, sub, out, depth + 1);
        } else {
            out.insert(lower(relative + name));
        }
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

}  // namespace

std::set<std::wstring> tree(const std::wstring &root) {
    std::set<std::wstring> out;
    // A root that cannot be listed yields an empty set.
    walk(root, L"", out, 0);
    return out;
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    // The deadline uses the steady clock, so changes to the wall clock do not shorten or stretch
    // it.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            // After the deadline, done() is asked once more so a condition that became true during
            // the last sleep still counts.
            return done();
        }
        // Polls every 100 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::optional<std::wstring> value(HKEY root, const std::wstring &key, const std::wstring &name) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    DWORD type = 0;
    // A value larger than 4096 bytes makes RegQueryValueExW fail, and the result is then nullopt.
    BYTE data[4096] = {};
    DWORD size = sizeof data;
    LONG rc = RegQueryValueExW(opened, name.c_str(), nullptr, &type, data, &size);
    // The key can be closed here because the data has already been copied into the local buffer.
    RegCloseKey(opened);
    if (rc != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // A string is accepted only if its byte size is even and it ends in a UTF-16 null, which size
    // / 2 - 1 drops. For example, "ab" stored as 6 bytes gives "REG_SZ:ab".
    if (type == REG_SZ && size % 2 == 0 && size >= 2 && data[size - 1] == 0 &&
        data[size - 2] == 0) {
        return L"REG_SZ:" + std::wstring(reinterpret_cast<const wchar_t *>(data), size / 2 - 1);
    }
    if (type == REG_DWORD && size == 4) {
        DWORD n = 0;
        memcpy(&n, data, 4);
        return L"REG_DWORD:" + std::to_wstring(n);
    }
    // Other types, and strings without a terminator, report only the type number and size, such as
    // "type 3:16 bytes".
    return L"type " + std::to_wstring(type) + L":" + std::to_wstring(size) + L" bytes";
}

std::optional<std::set<std::wstring>> value_names(HKEY root, const std::wstring &key) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::set<std::wstring> out;
    // Enumerates by index until a call fails, for example at the end of the list or on a name
    // longer than the buffer. At most 10000 names are read.
    for (DWORD i = 0; i < 10000; ++i) {
        wchar_t name[1024];
        DWORD length = 1024;
        if (RegEnumValueW(opened, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        // On return, length excludes the terminating null.
        out.insert(lower(std::wstring(name, length)));
    }
    RegCloseKey(opened);
    return out;
}

HKEY root_named(const std::u16string &name) {
    // The match is exact and case-sensitive over these four names; any other name gives null.
    if (name == u"HKEY_CURRENT_USER") {
        return HKEY_CURRENT_USER;
    }
    if (name == u"HKEY_LOCAL_MACHINE") {
        return HKEY_LOCAL_MACHINE;
    }
    if (name == u"HKEY_CLASSES_ROOT") {
        return HKEY_CLASSES_ROOT;
    }
    if (name == u"HKEY_USERS") {
        return HKEY_USERS;
    }
    return nullptr;
}

std::optional<LinkData> read_link(const std::wstring &path) {
    // COM must be initialised on this thread before CoCreateInstance. The call's result is not
    // used.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IShellLinkW *link = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void **>(&link)))) {
        return std::nullopt;
    }
    IPersistFile *file = nullptr;
    std::optional<LinkData> out;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void **>(&file)))) {
        if (SUCCEEDED(file->Load(path.c_str(), STGM_READ))) {
            LinkData data;
            wchar_t text[MAX_PATH * 2] = {};
            // SLGP_RAWPATH returns the target as stored, with environment variables left
            // unexpanded.
            if (SUCCEEDED(link->GetPath(text, MAX_PATH, nullptr, SLGP_RAWPATH))) {
                data.target = text;
            }
            // The buffer is cleared before each getter so no earlier text carries over.
            text[0] = 0;
            if (SUCCEEDED(link->GetArguments(text, MAX_PATH))) {
                data.arguments = text;
            }
            text[0] = 0;
            if (SUCCEEDED(link->GetWorkingDirectory(text, MAX_PATH))) {
                data.working_dir = text;
            }
            text[0] = 0;
            if (SUCCEEDED(link->GetIconLocation(text, MAX_PATH, &data.icon_index))) {
                data.icon_file = text;
            }
            text[0] = 0;
            if (SUCCEEDED(link->GetDescription(text, MAX_PATH))) {
                data.description = text;
            }
            link->GetShowCmd(&data.show_cmd);
            // out is set only when Load succeeds. A field whose getter failed keeps its default:
            // empty, or -1.
            out = data;
        }
        // Release order: first the IPersistFile obtained from the link, then the link itself.
        file->Release();
    }
    link->Release();
    return out;
}

namespace {

// A UNICODE_STRING of another (32-bit) process.
std::wstring remote_text(HANDLE process, const BYTE *at) {
    // The first read copies the string header (lengths and buffer pointer) using this process's
    // layout. Length counts bytes, so Length 20 gives 10 characters, which the second read copies
    // from the target's buffer.
    UNICODE_STRING text{};
    SIZE_T got = 0;
    if (!ReadProcessMemory(process, at, &text, sizeof text, &got) || got != sizeof text ||
        text.Buffer == nullptr) {
        return L"";
    }
    std::wstring out(text.Length / 2, L'\0');
    if (!ReadProcessMemory(process, text.Buffer, out.data(), text.Length, &got)) {
        return L"";
    }
    return out;
}

// The command line and current folder from the process's parameters block.
void read_parameters(HANDLE process, ProcessSeen &seen) {
    using Query = NTSTATUS(WINAPI *)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    // NtQueryInformationProcess is looked up at run time from ntdll, which is already loaded in
    // every process.
    auto query = reinterpret_cast<Query>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic{};
    // A status of 0 means success. Any other status leaves both fields empty.
    if (query == nullptr ||
        query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0) {
        return;
    }
    PEB peb{};
    SIZE_T got = 0;
    // The target's PEB is copied only to get its ProcessParameters pointer.
    if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, &got)) {
        return;
    }
    const BYTE *parameters = reinterpret_cast<const BYTE *>(peb.ProcessParameters);
    // 32-bit RTL_USER_PROCESS_PARAMETERS: CurrentDirectory.DosPath at 0x24,
    // CommandLine at 0x40.
    seen.current_dir = remote_text(process, parameters + 0x24);
    // The two reads are independent, so one can fail and leave its field empty while the other
    // succeeds.
    seen.command_line = remote_text(process, parameters + 0x40);
}

}  // namespace

ProcessSeen process_seen(DWORD pid) {
    ProcessSeen seen;
    seen.pid = pid;
    // Needs query and memory-read rights. If the process cannot be opened, only pid is filled.
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (process != nullptr) {
        wchar_t image[MAX_PATH * 2] = {};
        DWORD size = MAX_PATH * 2;
        // size is passed in as the buffer's character count. image stays empty on failure.
        if (QueryFullProcessImageNameW(process, 0, image, &size)) {
            seen.image = image;
        }
        read_parameters(process, seen);
        CloseHandle(process);
    }
    return seen;
}

std::vector<ProcessSeen> processes_named(const std::wstring &name) {
    std::vector<ProcessSeen> out;
    // One snapshot lists every process at a single moment.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return out;
    }
    PROCESSENTRY32W entry{};
    // dwSize must be set before Process32FirstW, or the enumeration fails.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        // szExeFile holds the file name only, such as "setup.exe", so name must not include a
        // folder.
        if (lower(entry.szExeFile) == lower(name)) {
            // Each match is opened again by pid. A process that exits in between yields an entry
            // with only pid set.
            out.push_back(process_seen(entry.th32ProcessID));
        }
    }
    CloseHandle(snapshot);
    return out;
}

bool end_process(DWORD pid) {
    // SYNCHRONIZE is needed for the wait that follows termination.
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return false;
    }
    TerminateProcess(process, 0);
    // Waits up to 30 s and reports true only if the process actually ended.
    bool ended = WaitForSingleObject(process, 30000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

HANDLE start(const std::wstring &command_line) {
    // The command line is copied because CreateProcessW takes a writable buffer and may change it.
    std::wstring line = command_line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        // The failure is logged to stderr with the Windows error code; the caller only sees null.
        fprintf(stderr, "CreateProcessW %s: %lu\n", utf8(command_line).c_str(), GetLastError());
        return nullptr;
    }
    // The thread handle is not needed. The caller owns the returned process handle and must close
    // it.
    CloseHandle(info.hThread);
    return info.hProcess;
}

std::optional<DWORD> run(const std::wstring &command_line, std::chrono::milliseconds limit) {
    HANDLE process = start(command_line);
    if (process == nullptr) {
        return std::nullopt;
    }
    std::optional<DWORD> out;
    // limit is passed in milliseconds, cast to DWORD.
    if (WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        out = code;
    } else {
        // On timeout the process is ended and waited for, for up to 30 s, and the result stays
        // nullopt.
        TerminateProcess(process, 0);
        WaitForSingleObject(process, 30000);
    }
    CloseHandle(process);
    return out;
}

std::optional<std::string> resource(const std::wstring &program, const wchar_t *type, int id,
                                    WORD language) {
    // LOAD_LIBRARY_AS_DATAFILE maps the file for resource lookup without running any of its code.
    HMODULE module = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> out;
    HRSRC found = FindResourceExW(module, type, MAKEINTRESOURCEW(id), language);
    // Each step runs only if the previous one succeeded, so any miss leaves bytes null and the
    // result nullopt.
    HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
    const void *bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (bytes != nullptr) {
        // The bytes are copied before FreeLibrary unmaps the module they live in.
        out = std::string(static_cast<const char *>(bytes), SizeofResource(module, found));
    }
    FreeLibrary(module);
    return out;
}

bool replace_resource(const std::wstring &program, const wchar_t *type, int id, WORD language,
                      const std::string &bytes) {
    // FALSE keeps the file's other resources, so only the named one changes.
    HANDLE update = BeginUpdateResourceW(program.c_str(), FALSE);
    if (update == nullptr) {
        return false;
    }
    if (!UpdateResourceW(update, type, MAKEINTRESOURCEW(id), language,
                         const_cast<char *>(bytes.data()), static_cast<DWORD>(bytes.size()))) {
        // TRUE discards the pending update and leaves the file untouched.
        EndUpdateResourceW(update, TRUE);
        return false;
    }
    return EndUpdateResourceW(update, FALSE) != FALSE;
}

namespace {

// Called for each descendant window. The class name is lowered so "Static" matches, and returning
// TRUE continues the enumeration. Controls with empty text are skipped.
BOOL CALLBACK collect_static(HWND child, LPARAM param) {
    wchar_t type[64] = {};
    GetClassNameW(child, type, 64);
    if (lower(type) == L"static") {
        wchar_t text[1024] = {};
        GetWindowTextW(child, text, 1024);
        if (text[0] != 0) {
            reinterpret_cast<std::vector<std::wstring> *>(param)->push_back(text);
        }
    }
    return TRUE;
}

}  // namespace

std::optional<std::vector<std::wstring>> dialog_texts(const std::wstring &caption, HWND *window) {
    // "#32770" is the system dialog class. The caption must match exactly, and the first such
    // top-level window found is used.
    HWND dialog = FindWindowW(L"#32770", caption.c_str());
    if (dialog == nullptr) {
        return std::nullopt;
    }
    std::vector<std::wstring> texts;
    // The vector's address travels in the LPARAM. Texts are kept in the order EnumChildWindows
    // visits the controls.
    EnumChildWindows(dialog, collect_static, reinterpret_cast<LPARAM>(&texts));
    if (window != nullptr) {
        *window = dialog;
    }
    return texts;
}

}  // namespace win_system
