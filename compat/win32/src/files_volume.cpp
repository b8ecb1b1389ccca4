// Free space (statvfs, or machine.ini [drives]) and volume facts.
#include <sys/statvfs.h>

#include <cstring>

#include "files_internal.h"
#include "kqwin32/errors.h"
#include "kqwin32/machine.h"
#include "kqwin32/text.h"

using compat::files::fail;
using compat::files::fail_errno;

namespace {

// Builds the machine.ini key for a drive fact: the letter is lowered by adding 0x20 and joined to
// the name, so drive 'C' with "total" gives "c_total".
std::string drive_key(char16_t drive, const char *name) {
    return std::string(1, static_cast<char>(drive + 0x20)) + "_" + name;
}

// Copies text and its NUL into a buffer of size units; false when it does not fit.
template <class Char>
bool put_text(const std::basic_string<Char> &text, Char *buffer, DWORD size) {
    // With no buffer there is nothing to fill, and the call counts as fitting.
    if (buffer == nullptr) {
        return true;
    }
    // size includes the NUL, so "NTFS" needs 5 units.
    if (text.size() + 1 > size) {
        return false;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return true;
}

}  // namespace

BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes,
                         PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
    compat::ResolvedPath path;
    struct stat st;
    // A null directory means the current one; stat_path also fills path, whose drive letter picks
    // the ini keys.
    if (!compat::stat_path(lpDirectoryName != nullptr ? lpDirectoryName : u".", &st, true, &path)) {
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail(ERROR_DIRECTORY);
    }
    struct statvfs vfs;
    if (::statvfs(path.host.c_str(), &vfs) != 0) {
        return fail_errno(errno, path.host);
    }
    // statvfs counts blocks in units of f_frsize, so each block count times this gives bytes.
    uint64_t unit = vfs.f_frsize;
    auto ini = compat::machine_ini();
    auto fact = [&](const char *name, uint64_t fallback) {
        int64_t v =
            ini->integer("drives", drive_key(path.drive, name), static_cast<int64_t>(fallback));
        // A missing, unparsable or negative ini value falls back to the statvfs figure.
        return v < 0 ? fallback : static_cast<uint64_t>(v);
    };
    uint64_t total = fact("total", vfs.f_blocks * unit);
    uint64_t free_all = fact("free", vfs.f_bfree * unit);
    // Both free figures read the same "free" key, so setting it makes caller-available and total
    // free equal; without it, f_bavail leaves out the blocks reserved for root.
    uint64_t free_caller = fact("free", vfs.f_bavail * unit);
    if (lpFreeBytesAvailableToCaller != nullptr) {
        lpFreeBytesAvailableToCaller->QuadPart = free_caller;
    }
    if (lpTotalNumberOfBytes != nullptr) {
        lpTotalNumberOfBytes->QuadPart = total;
    }
    if (lpTotalNumberOfFreeBytes != nullptr) {
        lpTotalNumberOfFreeBytes->QuadPart = free_all;
    }
    return TRUE;
}

BOOL GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                           LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                           LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer,
                           DWORD nFileSystemNameSize) {
    // Windows takes a root with its backslash: "C:\".
    std::u16string_view root = lpRootPathName != nullptr ? lpRootPathName : u"\\";
    // Checked before resolving: "C:", or "C:\Windows" without a trailing backslash, is an invalid
    // name.
    if (root.empty() || root.back() != u'\\') {
        return fail(ERROR_INVALID_NAME);
    }
    auto path = compat::resolve_path(root);
    if (!path) {
        return FALSE;
    }
    // A root's Windows form is exactly three units, "C:\"; any deeper folder fails as not a root.
    if (path->win.size() != 3) {
        return fail(ERROR_DIR_NOT_ROOT);
    }
    auto ini = compat::machine_ini();
    std::u16string label =
        compat::to_utf16(ini->text("drives", drive_key(path->drive, "label"), ""));
    std::u16string fs =
        compat::to_utf16(ini->text("drives", drive_key(path->drive, "filesystem"), "NTFS"));
    // Without a configured serial, each drive letter gets its own default by adding the letter to
    // a fixed base.
    int64_t serial =
        ini->integer("drives", drive_key(path->drive, "serial"), 0x4B510C00 + path->drive);
    // A label or file-system name too long for its buffer fails the whole call before the serial,
    // length and flag outputs are set.
    if (!put_text(label, lpVolumeNameBuffer, nVolumeNameSize) ||
        !put_text(fs, lpFileSystemNameBuffer, nFileSystemNameSize)) {
        return fail(ERROR_BAD_LENGTH);
    }
    if (lpVolumeSerialNumber != nullptr) {
        *lpVolumeSerialNumber = static_cast<DWORD>(serial);
    }
    if (lpMaximumComponentLength != nullptr) {
        *lpMaximumComponentLength = 255;
    }
    if (lpFileSystemFlags != nullptr) {
        // Case-preserved Unicode names, persistent access lists.
        *lpFileSystemFlags = 0x2 | 0x4 | 0x8;
    }
    return TRUE;
}

BOOL GetVolumeInformationA(LPCSTR lpRootPathName, LPSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                           LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                           LPDWORD lpFileSystemFlags, LPSTR lpFileSystemNameBuffer,
                           DWORD nFileSystemNameSize) {
    // The W call fills local wide buffers of MAX_PATH+1 units; each text is then converted back
    // and checked against the caller's own ANSI size, since the ANSI form can differ in length
    // from the UTF-16 one.
    std::u16string root = compat::ansi_to_utf16(lpRootPathName != nullptr ? lpRootPathName : "\\");
    WCHAR label[MAX_PATH + 1];
    WCHAR fs[MAX_PATH + 1];
    if (!GetVolumeInformationW(root.c_str(), label, MAX_PATH + 1, lpVolumeSerialNumber,
                               lpMaximumComponentLength, lpFileSystemFlags, fs, MAX_PATH + 1)) {
        return FALSE;
    }
    if (!put_text(compat::utf16_to_ansi(label), lpVolumeNameBuffer, nVolumeNameSize) ||
        !put_text(compat::utf16_to_ansi(fs), lpFileSystemNameBuffer, nFileSystemNameSize)) {
        return fail(ERROR_BAD_LENGTH);
    }
    return TRUE;
}
