/*
 * Unpacks a ZIP archive below a folder in two passes over minizip. The first pass checks every
 * entry name with safe_entry_name and refuses encrypted entries before anything is written. The
 * second pass walks the entries again, creating folders with make_folders and copying file data
 * with copy_entry. A failure in the second pass stops it, and files already written stay in place.
 */
#include "zip_unpack.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <unzip.h>

#include "kqwin32/windows.h"
#include "mini_unzip.h"

namespace kqupdate {

namespace {

// Each read from an entry asks for at most 64 KiB, so the buffer stays the same size whatever the
// entry's size.
constexpr size_t kPiece = 64 * 1024;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Gives true only when the path exists and is a folder exactly when folder is asked for; a file
// where a folder is expected counts as missing.
bool exists(const char *path, bool folder) {
    DWORD attributes = GetFileAttributesW(compat::ansi_to_utf16(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    return ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folder;
}

// The current entry's name, or false when it does not fit or holds a NUL.
bool entry_name(unzFile archive, unz_file_info64 &info, std::string &name) {
    // One byte beyond the limit lets a name of exactly kMaxEntryName bytes fit. The stored length
    // is also checked, not just what was copied into raw.
    char raw[kMaxEntryName + 1];
    if (unzGetCurrentFileInfo64(archive, &info, raw, sizeof raw, nullptr, 0, nullptr, 0) !=
            UNZ_OK ||
        info.size_filename > kMaxEntryName) {
        return false;
    }
    name.assign(raw, info.size_filename);
    // A NUL inside the name would cut the path short when it reaches the file functions as a C
    // string.
    return name.find('\0') == std::string::npos;
}

// Every name is checked before anything is written: one bad entry refuses
// the whole archive.
bool all_names_safe(unzFile archive) {
    std::string name;
    unz_file_info64 info;
    int err = unzGoToFirstFile(archive);
    for (; err == UNZ_OK; err = unzGoToNextFile(archive)) {
        // Bit 0 of the general-purpose flag marks an encrypted entry, which refuses the archive as
        // well.
        if (!entry_name(archive, info, name) || !safe_entry_name(name) || (info.flag & 1) != 0) {
            return false;
        }
    }
    // Ending the walk any other way than at the end of the list, such as a read error, also
    // refuses the archive.
    return err == UNZ_END_OF_LIST_OF_FILE;
}

// Makes the folders of path below base, the last component too when leaf.
bool make_folders(const std::string &base, const std::string &path, bool leaf) {
    // The prefix before each separator is created in turn. For base "C:\out\" and path
    // "C:\out\a\b\f.txt" with leaf false, "C:\out\a" and "C:\out\a\b" are made and the file name
    // is skipped. With leaf true the whole path is made too.
    for (size_t i = base.size(); i <= path.size(); ++i) {
        bool end = i == path.size();
        // Position base.size() would give the base itself, which already exists.
        if ((end && !leaf) || (!end && !is_separator(path[i])) || i == base.size()) {
            continue;
        }
        std::string prefix = path.substr(0, i);
        if (is_separator(prefix.back())) {
            continue;  // "a//b": the empty component is the folder before it
        }
        // An existing entry is accepted here, so the next check confirms it is a folder and not a
        // file of that name.
        if (_mkdir(prefix.c_str()) != 0 && errno != EEXIST) {
            return false;
        }
        if (!exists(prefix.c_str(), true)) {
            return false;
        }
    }
    return true;
}

// Copies the open entry into target: exactly its declared size, or false.
bool copy_entry(unzFile archive, const std::string &target, uint64_t declared) {
    FILE *out = crt_fopen(target.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    std::vector<char> piece(kPiece);
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
        // A positive result is the number of bytes read, 0 is the end of the entry, and a negative
        // result is an error.
        int n = unzReadCurrentFile(archive, piece.data(), static_cast<unsigned>(piece.size()));
        if (n == 0) {
            break;
        }
        if (n < 0) {
            ok = false;
            break;
        }
        total += static_cast<uint64_t>(n);
        // A size claim smaller than the data stops the copy at once.
        if (total > declared ||
            std::fwrite(piece.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            ok = false;
            break;
        }
    }
    // The file is closed on every path, and a failing close also counts as failure.
    ok = std::fclose(out) == 0 && ok;
    // An entry with less data than declared fails here; for example, 80 bytes read against a
    // declared 100.
    return ok && total == declared;
}

}  // namespace

bool safe_entry_name(std::string_view name) {
    // A leading separator would make a root-relative path once the name is appended to the base.
    if (name.empty() || name.size() > kMaxEntryName || is_separator(name[0])) {
        return false;
    }
    for (unsigned char c : name) {
        // Refusing ':' also rules out drive-letter forms such as "C:".
        if (c < 0x20 || c == 0x7F ||
            std::string_view(":*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
            return false;
        }
    }
    // Components are split on either separator. A trailing separator leaves one last empty
    // component, which passes. For "a/../b" the components are "a", "..", "b", and ".." fails; a
    // single "." passes.
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !is_separator(name[end])) {
            ++end;
        }
        std::string_view part = name.substr(start, end - start);
        if (part.size() >= 2 && part.find_first_not_of('.') == std::string_view::npos) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

int unzip_package(const char *archive, const char *folder) {
    // Missing inputs give -1 before the archive is opened.
    if (archive == nullptr || folder == nullptr || !exists(archive, false) ||
        !exists(folder, true)) {
        return -1;
    }
    zlib_filefunc64_def functions;
    compat_minizip_filefunc64(&functions);
    unzFile zip = unzOpen2_64(archive, &functions);
    if (zip == nullptr) {
        return -1;
    }
    unz_global_info64 global;
    int err = unzGetGlobalInfo64(zip, &global);
    if (err == UNZ_OK) {
        err = unzGoToFirstFile(zip);
    }
    if (err != UNZ_OK) {
        unzClose(zip);
        return err;
    }
    // The name pass leaves the cursor at the end, so it is moved back to the first entry before
    // extraction.
    if (!all_names_safe(zip) || unzGoToFirstFile(zip) != UNZ_OK) {
        unzClose(zip);
        return kUnzipFailed;
    }
    std::string base = folder;
    // The separator is added so that target is base + name; make_folders also expects the base to
    // end in one.
    if (!base.empty() && !is_separator(base.back())) {
        base += '\\';
    }
    bool ok = true;
    std::string name;
    unz_file_info64 info;
    // The loop stops at the first failing entry or when unzGoToNextFile reports anything but
    // UNZ_OK.
    for (err = UNZ_OK; ok && err == UNZ_OK; err = unzGoToNextFile(zip)) {
        if (!entry_name(zip, info, name)) {
            ok = false;
            break;
        }
        std::printf("FileName:%s\n", name.c_str());
        if (unzOpenCurrentFile(zip) != UNZ_OK) {
            ok = false;
            break;
        }
        std::string target = base + name;
        // The name is never empty here because the first pass refused empty names.
        bool folder_entry = is_separator(name.back());
        if (folder_entry) {
            ok = make_folders(base, target, true);
        } else {
            ok = make_folders(base, target, false) &&
                 copy_entry(zip, target, info.uncompressed_size);
        }
        // Closing checks the CRC of an entry read to its end.
        ok = unzCloseCurrentFile(zip) == UNZ_OK && ok;
    }
    // Leaving the loop with ok still true but without reaching the end of the list means that
    // moving to the next entry failed.
    if (ok && err != UNZ_END_OF_LIST_OF_FILE) {
        ok = false;
    }
    unzClose(zip);
    return ok ? 0 : kUnzipFailed;
}

}  // namespace kqupdate
