/*
 * Loads and saves a config through the Win32 file layer. load reads the whole file with the C
 * runtime and hands the bytes to read_config_bytes. save encodes with write_config_bytes, writes
 * and flushes a temporary file beside the target, then renames it over the target. When a save
 * fails, the Win32 last error is the one from the failing call, because each cleanup step restores
 * it.
 */
#include <cstdio>

#include "config/config.h"
#include "kqwin32/windows.h"

namespace kq::config {

namespace {

// The whole file, or false when it cannot be opened or read.
bool read_whole_file(const std::u16string &path, std::string &bytes) {
    FILE *file = _wfopen(path.c_str(), u"rb");
    if (file == nullptr) {
        return false;
    }
    char block[4096];
    size_t got;
    // fread returns 0 both at end of file and on a read error, so ferror afterwards tells the two
    // apart.
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
        bytes.append(block, got);
    }
    bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

// Removes a file left half-made, keeping the error that failed the save.
void remove_keeping_error(const std::u16string &path) {
    DWORD error = GetLastError();
    DeleteFileW(path.c_str());
    SetLastError(error);
}

// Creates path, writes bytes and flushes them to the disk.
bool write_new_file(const std::u16string &path, const std::string &bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool ok = true;
    for (size_t at = 0; ok && at < bytes.size();) {
        // At most 1 MiB (1 << 20 bytes) goes to each WriteFile call, so the count always fits a
        // DWORD; a short write ends the loop as a failure.
        DWORD step = static_cast<DWORD>(std::min<size_t>(bytes.size() - at, 1 << 20));
        DWORD written = 0;
        ok = WriteFile(file, bytes.data() + at, step, &written, nullptr) && written == step;
        at += written;
    }
    ok = ok && FlushFileBuffers(file);
    // Taken before CloseHandle, which could overwrite it.
    DWORD error = GetLastError();
    CloseHandle(file);
    if (!ok) {
        SetLastError(error);
        remove_keeping_error(path);
    }
    return ok;
}

}  // namespace

bool config::load(std::u16string_view path) {
    // Clearing first means a file that cannot be read leaves the config empty.
    clear();
    std::string bytes;
    if (!read_whole_file(std::u16string(path), bytes)) {
        clear();
        return false;
    }
    read_config_bytes(bytes, *this);
    // Clean after loading, whatever the reader's stores did to the flag.
    m_dirty = false;
    return true;
}

bool config::save(std::u16string_view path) {
    const std::u16string target(path);
    const std::u16string temporary = target + u".tmp";
    if (!write_new_file(temporary, write_config_bytes(*this))) {
        return false;
    }
    // Replaces any existing target; on failure the temporary is deleted and the old file and dirty
    // flag stay as they were.
    if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        remove_keeping_error(temporary);
        return false;
    }
    m_dirty = false;
    return true;
}

}  // namespace kq::config
