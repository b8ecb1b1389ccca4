// The recorders' files on Windows: there is no machine root, so the logs of
// the stand-ins live in one folder per system, KQStandIns under the common
// application data folder, away from every folder the programs install into
// or remove. One appending write per line.
#include "kqwin32/record.h"

#include "system.h"

namespace compat {

bool append_log_line(Log log, const std::string &line) {
    sys::WCHAR folder[MAX_PATH];
    if (sys::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, folder) != 0) {
        return false;
    }
    std::wstring path(folder);
    path += L"\\KQStandIns";
    sys::CreateDirectoryW(path.c_str(), nullptr);
    path += log == Log::calls ? L"\\calls.log" : log == Log::ui ? L"\\ui.log" : L"\\engine.log";
    sys::HANDLE file = sys::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    sys::DWORD written = 0;
    sys::BOOL ok =
        sys::WriteFile(file, line.data(), static_cast<sys::DWORD>(line.size()), &written, nullptr);
    sys::CloseHandle(file);
    return ok && written == line.size();
}

}  // namespace compat
