/*
 * Carries out the scripting object's local commands: managing the settings file, setting or
 * querying the Run entry under HKEY_LOCAL_MACHINE, opening URLs, deleting a folder tree, probing
 * folders and the folder picker, plus two raw file writers. Script text enters through to_wide,
 * which routes UTF-8 through the ANSI code page before it is used as a wide path or URL. Paths
 * leave as UTF-8 through wide_to_utf8, cut to the caller's buffer. The settings path is rebuilt on
 * each use and stored in the data centre, which is made if it does not exist yet.
 */
#include "local_commands.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "client_state.h"
#include "client_text.h"
#include "fs/dir_utility.h"
#include "kqwin32/windows.h"

namespace client {

namespace {

constexpr char16_t kRunKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::u16string to_wide(const char *text, size_t n) {
    std::u16string ansi_wide;
    if (n == 0) {
        return ansi_wide;
    }
    // UTF-8 -> UTF-16 -> ANSI -> UTF-16, as the scripts' "ANSI" texts travel.
    int units = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0);
    // Any failed step gives an empty string, which the commands then use as an empty path.
    if (units <= 0) {
        return ansi_wide;
    }
    std::u16string wide(static_cast<size_t>(units), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(n), wide.data(), units);
    // Characters the ANSI code page cannot represent are replaced by its default character here,
    // so the result holds only what that code page can express.
    int bytes = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return ansi_wide;
    }
    std::string ansi(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.c_str(), units, ansi.data(), bytes, nullptr, nullptr);
    units = MultiByteToWideChar(CP_ACP, 0, ansi.data(), bytes, nullptr, 0);
    if (units <= 0) {
        return ansi_wide;
    }
    ansi_wide.assign(static_cast<size_t>(units), u'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), bytes, ansi_wide.data(), units);
    return ansi_wide;
}

void wide_to_utf8(const char16_t *text, char *out, size_t cap) {
    if (cap == 0) {
        return;
    }
    // Zeroing first keeps out NUL-terminated even when nothing converts.
    std::memset(out, 0, cap);
    // Length -1 converts the terminator too, so the call fails whenever the text plus its NUL does
    // not fit in cap bytes.
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out, static_cast<int>(cap), nullptr, nullptr) ==
        0) {
        // Too long for the buffer: cut at a character boundary.
        std::u16string cut(text);
        while (!cut.empty() && WideCharToMultiByte(CP_UTF8, 0, cut.c_str(), -1, out,
                                                   static_cast<int>(cap), nullptr, nullptr) == 0) {
            cut.pop_back();
        }
    }
}

bool forbidden_folder(const std::u16string &path) {
    // Refuses an empty path and a bare root slash.
    if (path.empty() || path == u"\\" || path == u"/") {
        return true;
    }
    bool letter = (path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z');
    // Drive roots "C:", "C:\" and "C:/" are refused; "C:\x" and UNC or relative paths pass.
    return letter && path.size() >= 2 && path[1] == u':' &&
           (path.size() == 2 || (path.size() == 3 && (path[2] == u'\\' || path[2] == u'/')));
}

// The settings file's path, kept in the data centre.
const char16_t *settings_file() {
    // Makes the data centre if it is not there yet.
    LuaDataCenter *center = create_data_center();
    char16_t folder[MAX_PATH] = {};
    // When the folder lookup fails, the path becomes "\orvanCofig.ini" on the current drive.
    if (SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, folder) != S_OK) {
        folder[0] = u'\0';
    }
    std::u16string path = std::u16string(folder) + u"\\orvanCofig.ini";
    // Cut to 259 units so the last of the 260 zeroed units stays a terminator.
    size_t n = path.size() < MAX_PATH - 1 ? path.size() : MAX_PATH - 1;
    std::memset(center->settings_path, 0, sizeof center->settings_path);
    std::memcpy(center->settings_path, path.data(), n * sizeof(char16_t));
    return center->settings_path;
}

void write_file(const char16_t *path, const char16_t *mode, const char *text, size_t n) {
    if (FILE *f = _wfopen(path, mode)) {
        // With n 0 the open alone creates or keeps the file.
        if (n > 0) {
            std::fwrite(text, 1, n, f);
        }
        std::fclose(f);
    }
}

}  // namespace

bool script_text_to_wide(const char *text, size_t n, char16_t *out, size_t cap) {
    std::u16string wide = to_wide(text, n);
    // Needs room for the terminator: with cap 4, three units fit and four are refused. out is not
    // touched on failure.
    if (cap == 0 || wide.size() >= cap) {
        return false;
    }
    std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    return true;
}

void config_path_command(int32_t mode, char *out, size_t cap) {
    const char16_t *path = settings_file();
    if (mode == 1) {
        // Mode 1 deletes the file, and the check below then recreates it empty.
        DeleteFileW(path);
    }
    if (!PathFileExistsW(path)) {
        write_file(path, u"a+", nullptr, 0);
    }
    wide_to_utf8(path, out, cap);
}

AutoRunAnswer auto_run_command(int32_t type) {
    // Only 0 (remove), 1 (add) and 3 (query) are handled; any other type answers kAutoRunNil
    // without touching the registry.
    if (type != 0 && type != 1 && type != 3) {
        return kAutoRunNil;
    }
    HKEY key = nullptr;
    // A query needs only read access, while setting and deleting a value need KEY_SET_VALUE.
    REGSAM access = type == 3 ? KEY_QUERY_VALUE : KEY_SET_VALUE;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, access, &key) != ERROR_SUCCESS) {
        return kAutoRunNoKey;
    }
    // The results of setting and deleting are not checked; both answer kAutoRunNone.
    AutoRunAnswer answer = kAutoRunNone;
    if (type == 1) {
        char16_t program[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, program, MAX_PATH);
        // The program path is quoted so spaces in it survive, followed by the --autorun switch.
        std::u16string value = u"\"" + std::u16string(program) + u"\" --autorun";
        RegSetValueExW(key, u"kqvelmora", 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    } else if (type == 0) {
        RegDeleteValueW(key, u"kqvelmora");
    } else {
        answer =
            RegQueryValueExW(key, u"kqvelmora", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS
                ? kAutoRunPresent
                : kAutoRunAbsent;
    }
    RegCloseKey(key);
    return answer;
}

void open_url_command(const char *url, size_t n) {
    std::u16string wide = to_wide(url, n);
    ShellExecuteW(nullptr, u"open", wide.c_str(), nullptr, nullptr, 0);
}

void clear_dir_command(const char *folder, size_t n) {
    std::u16string wide = to_wide(folder, n);
    // The checks run on the converted text, so text the conversion empties is refused as empty.
    if (forbidden_folder(wide) || !kq::is_dir(wide.c_str())) {
        return;
    }
    kq::delete_dir_tree(wide.c_str());
}

int32_t probe_writable_folder(const char16_t *path) {
    std::u16string probe = std::u16string(path) + u"\\" + u".temp.fortest";
    if (FILE *f = _wfopen(probe.c_str(), u"w")) {
        std::fclose(f);
        return 0;
    }
    // The probe itself creates the last path component when the file cannot be opened.
    return CreateDirectoryW(path, nullptr) ? 1 : -1;
}

int32_t path_exists_command(const char *path, size_t n) {
    std::u16string wide = to_wide(path, n);
    if (PathFileExistsW(wide.c_str())) {
        return 1;
    }
    // Probe results 0 and 1 both count as present, so a missing folder whose parent exists is
    // created and reported as 1.
    return probe_writable_folder(wide.c_str()) != -1 ? 1 : 0;
}

void browse_folder_command(char *out, size_t cap) {
    if (cap > 0) {
        // out is left empty when the picker is cancelled or gives no file-system path.
        out[0] = '\0';
    }
    BROWSEINFOW info{};
    // The owner is the window with that title, or none when no such window exists.
    info.hwndOwner = FindWindowW(nullptr, u"VelmoraCustom");
    info.lpszTitle = u"缓存的目录：";
    PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
    if (chosen == nullptr) {
        return;
    }
    char16_t folder[MAX_PATH] = {};
    if (SHGetPathFromIDListW(chosen, folder)) {
        wide_to_utf8(folder, out, cap);
    }
    // The item list returned by the picker is freed here, whether or not it had a path.
    CoTaskMemFree(chosen);
}

void write_user_info_command(const char *text, size_t n) {
    // Mode "w" replaces the whole settings file with the text.
    write_file(settings_file(), u"w", text, n);
}

void write_temp_log_command(const char *text, size_t n) {
    // Appends to a fixed log file at the root of drive C.
    write_file(u"c:\\velmoraLog.txt", u"a+", text, n);
}

}  // namespace client
