/*
 * Checks for a newer program version and starts the updater. check_update reads the description
 * URL from update.cfg beside the program, downloads the description to the temp folder, fills the
 * record's version, URL, type and force fields, and compares new_version with the running version.
 * start_updater then copies the updater's files into a KQUpdate folder under temp and launches it
 * elevated. It passes the URL and type that check_update left in the record, quoted. Values that
 * could break those quotes are refused at two points: while parsing, and again when the command
 * line is built.
 */
#include "update_check.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "kqwin32/crt.h"
#include "kqwin32/files.h"
#include "kqwin32/folders.h"
#include "kqwin32/modules.h"
#include "kqwin32/paths.h"
#include "kqwin32/processes.h"
#include "kqwin32/text.h"
#include "kqwin32/wininet.h"

namespace client::update {

namespace {

constexpr size_t kLine = 1024;

constexpr const char *kUpdaterFiles[] = {
    "..\\skp\\LiveUpdate.skp",
    "libexpat.dll",
    "libpng13.dll",
    "sqlite3.dll",
    "DARAVI.dll",
    "ROZivodid.dll",
    "ZUVudUzavaru.dll",
    "DIDI.dll",
    "KQUpdate.exe",
    "zlib1.dll",
    "KQBugReport.exe",
    "ZEDudUdadaza.dll",
    "minizip.dll",
    "Microsoft.VC90.ATL.manifest",
    "Microsoft.VC90.CRT.manifest",
    "atl90.dll",
    "atl71.dll",
    "msvcp71.dll",
    "msvcp90.dll",
    "msvcp120.dll",
    "msvcr71.dll",
    "msvcr90.dll",
    "msvcr120.dll",
    // Our UI engine keeps its Lua in a DLL beside it where the platform has
    // one (the maker's carries its own); where Lua is the system's library
    // there is no such file, and a missing file is skipped like the others.
    "lua51.dll",
};

// The pieces a line reader of 1024 bytes gives: up to 1023 bytes, ending
// after a line end.
template <class Fn>
void for_each_piece(std::string_view text, Fn fn) {
    // Each piece is searched for keys on its own. A 2000-byte text with no line end gives pieces
    // of 1023 and 977 bytes.
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        size_t stop = end == std::string_view::npos ? text.size() : end + 1;
        if (stop - at > kLine - 1) {
            stop = at + kLine - 1;
        }
        fn(text.substr(at, stop - at));
        at = stop;
    }
}

bool holds_breaking(const char *value) {
    return std::strpbrk(value, "\"\r\n") != nullptr;
}

// Whether the value after key, before the line's own end, holds a quote, a
// CR or a NUL: the value goes into the updater's quoted command line, and
// the reader would silently drop the line breaks.
bool raw_value_breaks(std::string_view key, std::string_view line) {
    // Called only after line_value found key, so find does not return npos here. Only one trailing
    // LF and then one CR are stripped before the check.
    std::string_view value = line.substr(line.find(key) + key.size());
    if (!value.empty() && value.back() == '\n') {
        value.remove_suffix(1);
    }
    if (!value.empty() && value.back() == '\r') {
        value.remove_suffix(1);
    }
    return value.find_first_of(std::string_view("\"\r\0", 3)) != std::string_view::npos;
}

std::u16string temp_folder() {
    char16_t path[1024] = {};
    DWORD n = GetTempPathW(1024, path);
    // GetTempPathW's return value is the length; on failure it is 0 and the string is empty.
    return std::u16string(path, n);
}

std::string read_whole(const std::u16string &path) {
    std::string text;
    FILE *file = _wfopen(path.c_str(), u"rb");
    if (file == nullptr) {
        return text;
    }
    char piece[4096];
    size_t n;
    // Bounded by the file's size.
    while ((n = std::fread(piece, 1, sizeof piece, file)) > 0) {
        text.append(piece, n);
    }
    std::fclose(file);
    return text;
}

// Downloads url into target: 0, 2 or 3.
int32_t download(HINTERNET session, const char *url, const std::u16string &target) {
    std::u16string wide = compat::ansi_to_utf16(url);
    char16_t canonical[1024] = {};
    DWORD length = 1024;
    if (!InternetCanonicalizeUrlW(wide.c_str(), canonical, &length, ICU_BROWSER_MODE)) {
        return kOpenFailed;
    }
    HINTERNET request = InternetOpenUrlW(session, canonical, nullptr, 0,
                                         INTERNET_FLAG_RELOAD | INTERNET_FLAG_RESYNCHRONIZE |
                                             INTERNET_FLAG_HYPERLINK | INTERNET_FLAG_NEED_FILE,
                                         0);
    if (request == nullptr) {
        return kOpenFailed;
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    // kUpdateAvailable only marks a read that reached its end; it is turned into 0 on return, and
    // anything else becomes kDownloadFailed.
    int32_t result = kDownloadFailed;
    if (HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size,
                       nullptr) &&
        status == 200) {
        FILE *file = _wfopen(target.c_str(), u"wb");
        if (file != nullptr) {
            char piece[4096];
            // Ends with a zero-byte read (success) or a failed read.
            for (;;) {
                DWORD got = 0;
                if (!InternetReadFile(request, piece, sizeof piece, &got)) {
                    break;
                }
                if (got == 0) {
                    result = kUpdateAvailable;
                    break;
                }
                if (std::fwrite(piece, 1, got, file) != got) {
                    break;
                }
            }
            std::fclose(file);
        }
    }
    InternetCloseHandle(request);
    return result == kUpdateAvailable ? 0 : kDownloadFailed;
}

}  // namespace

std::u16string program_path() {
    char16_t path[1024] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, 1024);
    return std::u16string(path, n);
}

std::u16string folder_of(const std::u16string &path) {
    size_t slash = path.rfind(u'\\');
    // Keeps the trailing backslash, so file names can be appended directly; a path with no
    // backslash gives an empty folder.
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

bool line_value(std::string_view key, std::string_view line, char *out, size_t cap) {
    size_t at = line.find(key);
    if (at == std::string_view::npos) {
        return false;
    }
    size_t n = 0;
    // The key may sit anywhere in the line. Spaces, tabs, CR, LF and NUL are dropped from the
    // whole value, not only its ends, and the rest is cut to cap - 1 bytes. A key with an empty
    // value still returns true and clears out.
    for (char c : line.substr(at + key.size())) {
        if (c == '\0' || c == '\n' || c == '\r' || c == ' ' || c == '\t') {
            continue;
        }
        if (n + 1 < cap) {
            out[n++] = c;
        }
    }
    out[n] = '\0';
    return true;
}

// "1.2.10" against "1.2.9" gives parts {1,2,10,0} and {1,2,9,0}; the third part decides, giving
// kUpdateAvailable. More than four parts, any other character, or a part above 0xFFFFFFFF gives
// kNotNewer, as do equal versions.
int32_t compare_versions(const char *candidate, const char *current) {
    uint64_t parts[2][4] = {};
    const char *texts[2] = {candidate, current};
    for (int t = 0; t < 2; ++t) {
        int part = 0;
        for (const char *p = texts[t];; ++p) {
            if (*p == '\0') {
                break;
            }
            if (*p == '.') {
                if (++part >= 4) {
                    return kNotNewer;
                }
                continue;
            }
            if (*p < '0' || *p > '9') {
                return kNotNewer;
            }
            uint64_t &v = parts[t][part];
            v = v * 10 + static_cast<uint64_t>(*p - '0');
            if (v > 0xFFFFFFFFull) {
                return kNotNewer;
            }
        }
    }
    for (int i = 0; i < 4; ++i) {
        if (parts[0][i] != parts[1][i]) {
            return parts[0][i] > parts[1][i] ? kUpdateAvailable : kNotNewer;
        }
    }
    return kNotNewer;
}

bool read_description(std::string_view text, UpdateRecord *record) {
    record->new_version[0] = record->update_file_url[0] = record->type[0] =
        record->force_update[0] = '\0';
    bool breaking = false;
    for_each_piece(text, [&](std::string_view line) {
        line_value("new_version:", line, record->new_version, sizeof record->new_version);
        line_value("force_update:", line, record->force_update, sizeof record->force_update);
        for (std::string_view key : {"update_file_url:", "type:"}) {
            // Picks the output by key length: "update_file_url:" has 16 characters and "type:" has
            // 5.
            bool url = key.size() > 5;
            char *out = url ? record->update_file_url : record->type;
            size_t cap = url ? sizeof record->update_file_url : sizeof record->type;
            if (line_value(key, line, out, cap) && raw_value_breaks(key, line)) {
                breaking = true;
            }
        }
    });
    // One bad value rejects the whole record, and all four fields are cleared so no partial result
    // is left behind.
    if (breaking || holds_breaking(record->update_file_url) || holds_breaking(record->type)) {
        record->new_version[0] = record->update_file_url[0] = record->type[0] =
            record->force_update[0] = '\0';
        return false;
    }
    return true;
}

void read_config_url(std::string_view text, UpdateRecord *record) {
    record->description_url[0] = '\0';
    for_each_piece(text, [&](std::string_view line) {
        line_value("url:", line, record->description_url, sizeof record->description_url);
    });
}

int32_t check_update(void *session, const char *program_version,
                     const std::u16string &program_folder, UpdateRecord *record) {
    if (session == nullptr || !InternetGetConnectedState(nullptr, 0)) {
        return kNoConnection;
    }
    std::u16string target = temp_folder() + u"kqloader_update.config";
    // A missing or unreadable update.cfg reads as empty text and leaves description_url empty. A
    // later "url:" line overwrites an earlier one.
    read_config_url(read_whole(program_folder + u"update.cfg"), record);
    int32_t result = download(static_cast<HINTERNET>(session), record->description_url, target);
    if (result != 0) {
        return result;
    }
    if (!read_description(read_whole(target), record)) {
        return kNotNewer;
    }
    return compare_versions(record->new_version, program_version);
}

std::string updater_parameters(const UpdateRecord &record, const std::u16string &program,
                               const std::u16string &updater_folder) {
    std::string program_ansi = compat::utf16_to_ansi(program);
    std::string folder_ansi = compat::utf16_to_ansi(updater_folder);
    // The install path is the program's file path plus two ".." steps, so C:\A\bin\x.exe gives a
    // path that resolves to C:\A.
    std::string install = program_ansi + "\\..\\..";
    for (const std::string &value : {std::string(record.update_file_url), std::string(record.type),
                                     program_ansi, folder_ansi, install}) {
        // An empty string is the refusal signal, since a quote in any value would end its quoted
        // argument early.
        if (value.find('"') != std::string::npos) {
            return std::string();
        }
    }
    char text[8192];
    // snprintf cuts the command line at 8191 bytes if the values are very long.
    std::snprintf(text, sizeof text,
                  " -url \"%s\" -type \"%s\" -exe \"%s\" -skp \"%s\" -path \"%s\" silent \"1\" ",
                  record.update_file_url, record.type, program_ansi.c_str(), folder_ansi.c_str(),
                  install.c_str());
    return text;
}

bool start_updater(const UpdateRecord &record, const std::u16string &program) {
    std::u16string temp = temp_folder();
    // Trailing backslashes are removed so that appending "\\KQUpdate" gives a single separator.
    while (!temp.empty() && temp.back() == u'\\') {
        temp.pop_back();
    }
    SetCurrentDirectoryW(temp.c_str());
    std::u16string updater = temp + u"\\KQUpdate";
    CreateDirectoryW(updater.c_str(), nullptr);
    std::string from_folder = compat::utf16_to_ansi(folder_of(program));
    std::string to_folder = compat::utf16_to_ansi(updater);
    for (const char *file : kUpdaterFiles) {
        // Entries with a relative folder, such as the skin package, are copied under their bare
        // file name.
        const char *name = std::strrchr(file, '\\');
        name = name != nullptr ? name + 1 : file;
        std::string from = from_folder + file;
        std::string to = to_folder + "\\" + name;
        // FALSE overwrites existing copies. A failed copy, such as a file that is not there, is
        // ignored.
        CopyFileA(from.c_str(), to.c_str(), FALSE);
    }
    std::string parameters = updater_parameters(record, program, updater);
    if (parameters.empty()) {
        std::printf("update: a value holds a quote; the updater is not started\n");
        return false;
    }
    std::u16string wide_parameters = compat::ansi_to_utf16(parameters);
    std::u16string file = updater + u"\\KQUpdate.exe";
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // "runas" asks for elevation; nShow 0 starts the updater without a visible window. The result
    // tells only whether the launch succeeded.
    info.lpVerb = u"runas";
    info.lpFile = file.c_str();
    info.lpParameters = wide_parameters.c_str();
    info.nShow = 0;
    return ShellExecuteExW(&info) != FALSE;
}

}  // namespace client::update
