// MoveFileExW and CopyFileW.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "files_internal.h"
#include "kqwin32/errors.h"
#include "kqwin32/record.h"
#include "kqwin32/text.h"

namespace compat {

namespace {

// The default pending-rename hook only logs the source and target to the call log and reports
// success, so nothing is renamed at restart.
bool record_pending_rename(std::u16string_view source, std::u16string_view target) {
    record(Log::calls, "PendingFileRenameOperations", {field(source), field(target)});
    return true;
}

// Atomic so a hook installed by set_pending_rename_hook on one thread is seen whole by MoveFileExW
// on another; it never holds null.
std::atomic<PendingRenameHook> g_pending_rename{record_pending_rename};

}  // namespace

void set_pending_rename_hook(PendingRenameHook hook) {
    // A null hook restores the logging default, which keeps the load in MoveFileExW always
    // callable.
    g_pending_rename.store(hook != nullptr ? hook : record_pending_rename);
}

}  // namespace compat

using compat::files::fail;
using compat::files::fail_errno;

namespace {

// Checks that a target may be replaced: not a folder, not read-only, not in use.
BOOL check_replaceable(const struct stat &st, const std::string &host) {
    // A directory, or a regular file with no write bits, can't be overwritten and gives access
    // denied; the read-only test is false for anything but a regular file.
    if (S_ISDIR(st.st_mode) || compat::files::is_read_only(st)) {
        return fail(ERROR_ACCESS_DENIED);
    }
    // A symlink is replaced as a link, so a lock on whatever it points to does not matter.
    if (!S_ISLNK(st.st_mode) && compat::files::file_in_use(host)) {
        return fail(ERROR_SHARING_VIOLATION);
    }
    return TRUE;
}

}  // namespace

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    const DWORD known = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED |
                        MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_WRITE_THROUGH;
    bool delay = (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
    // Three cases are rejected together: unknown flags, a delayed move that also allows copying,
    // and a missing target for an immediate move. A null target is allowed only when delayed,
    // where it asks for a delete at restart.
    if ((dwFlags & ~known) != 0 || (delay && (dwFlags & MOVEFILE_COPY_ALLOWED) != 0) ||
        (lpNewFileName == nullptr && !delay)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    auto source = compat::resolve_path(lpExistingFileName);
    if (!source) {
        return FALSE;
    }
    std::optional<compat::ResolvedPath> target;
    if (lpNewFileName != nullptr) {
        target = compat::resolve_path(lpNewFileName);
        if (!target) {
            return FALSE;
        }
    }
    if (delay) {
        // Done by the system at the next start: only the request is kept.
        std::u16string to = target ? u"\\??\\" + target->win : u"";
        return compat::g_pending_rename.load()(u"\\??\\" + source->win, to) ? TRUE : FALSE;
    }
    if (compat::refuse_read_only(*source, "MoveFileExW") ||
        compat::refuse_read_only(*target, "MoveFileExW")) {
        return FALSE;
    }
    struct stat st;
    // lstat so a symlink source is moved as the link itself; st later decides whether a
    // cross-device copy is allowed.
    if (::lstat(source->host.c_str(), &st) != 0) {
        return fail_errno(errno, source->host);
    }
    // Only regular files are tested for another handle's lock; folders and links move even while
    // something inside them is open.
    if (S_ISREG(st.st_mode) && compat::files::file_in_use(source->host)) {
        return fail(ERROR_SHARING_VIOLATION);
    }
    bool replace = (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0;
    struct stat existing;
    // When lstat finds no target there is nothing to check, and the rename creates it.
    if (replace && ::lstat(target->host.c_str(), &existing) == 0 &&
        !check_replaceable(existing, target->host)) {
        return FALSE;
    }
    // The no-replace path uses RENAME_NOREPLACE, so an existing target fails inside the kernel in
    // one step, with no gap between a check and the rename.
    int rc = replace ? ::rename(source->host.c_str(), target->host.c_str())
                     : ::renameat2(AT_FDCWD, source->host.c_str(), AT_FDCWD, target->host.c_str(),
                                   RENAME_NOREPLACE);
    if (rc == 0) {
        // The H/S/A rows follow the entry, including the rows for anything below a moved folder.
        compat::files::move_bits(*source, *target);
        return TRUE;
    }
    // Any rename error but EXDEV is final; EXDEV falls back to copy-and-delete.
    if (errno != EXDEV) {
        return fail_errno(errno, target->host);
    }
    // Another file system: a file may be copied and its source removed.
    if ((dwFlags & MOVEFILE_COPY_ALLOWED) == 0 || !S_ISREG(st.st_mode)) {
        return fail(ERROR_NOT_SAME_DEVICE);
    }
    // no_replace mirrors the flag; an existing target then comes back as 80, which is reported as
    // ERROR_ALREADY_EXISTS instead.
    DWORD code = compat::files::copy_file(source->host, target->host, !replace);
    if (code != ERROR_SUCCESS) {
        return fail(code == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : code);
    }
    // The source's bits are written onto the copy before the source is removed, and they are
    // forgotten only once the unlink succeeds.
    compat::files::store_bits(*target, compat::files::stored_bits(*source, false));
    if (::unlink(source->host.c_str()) != 0) {
        return fail_errno(errno, source->host);
    }
    compat::files::forget_bits(*source);
    return TRUE;
}

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
    auto source = compat::resolve_path(lpExistingFileName);
    if (!source) {
        return FALSE;
    }
    auto target = compat::resolve_path(lpNewFileName);
    if (!target || compat::refuse_read_only(*target, "CopyFileW")) {
        return FALSE;
    }
    struct stat st;
    // Unlike MoveFileExW this follows symlinks, so a link to a folder is refused as a folder.
    if (::stat(source->host.c_str(), &st) != 0) {
        return fail_errno(errno, source->host);
    }
    if (S_ISDIR(st.st_mode)) {
        return fail(ERROR_ACCESS_DENIED);
    }
    struct stat existing;
    if (::stat(target->host.c_str(), &existing) == 0) {
        // Failing early here still leaves copy_file its own no-replace check, which catches a
        // target that appears after this stat.
        if (bFailIfExists) {
            return fail(ERROR_FILE_EXISTS);
        }
        if (!check_replaceable(existing, target->host)) {
            return FALSE;
        }
    }
    DWORD code = compat::files::copy_file(source->host, target->host, bFailIfExists != FALSE);
    if (code != ERROR_SUCCESS) {
        return fail(code);
    }
    // A source without a row reads as archive, so a plain copy gets the archive bit.
    compat::files::store_bits(*target, compat::files::stored_bits(*source, false));
    return TRUE;
}

BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
    // Both names are needed before conversion; either one being null gives invalid parameter.
    if (lpExistingFileName == nullptr || lpNewFileName == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    return CopyFileW(compat::ansi_to_utf16(lpExistingFileName).c_str(),
                     compat::ansi_to_utf16(lpNewFileName).c_str(), bFailIfExists);
}
