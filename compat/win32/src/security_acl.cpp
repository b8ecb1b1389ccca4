// DACLs as the programs build them: entries for named trustees, recorded when
// set on a path, which is then made writable for everyone.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kqwin32/errors.h"
#include "kqwin32/paths.h"
#include "kqwin32/record.h"
#include "kqwin32/security.h"
#include "kqwin32/text.h"

// An ACL here: a header, then fixed entries, then the trustee names.
struct ACL {
    // magic marks blocks built by make_acl; count is the number of AclEntry records that follow
    // the header in the same allocation.
    uint32_t magic;
    uint32_t count;
};

namespace {

constexpr uint32_t kAclMagic = 0x4C43414B;  // "KACL"
constexpr size_t kMaxEntries = 1024;
constexpr size_t kMaxTrusteeUnits = 256;

// Fixed size, with the name stored inline and not NUL-terminated. name_units gives its length,
// which is at most 255 because SetEntriesInAclW refuses 256.
struct AclEntry {
    DWORD permissions;
    DWORD mode;
    DWORD inheritance;
    uint32_t name_units;
    char16_t name[kMaxTrusteeUnits];
};

AclEntry *entries_of(ACL *acl) {
    return reinterpret_cast<AclEntry *>(acl + 1);
}

ACL *make_acl(const std::vector<AclEntry> &entries) {
    // One zero-filled block, so any name units past name_units stay 0.
    auto *acl = static_cast<ACL *>(std::calloc(1, sizeof(ACL) + entries.size() * sizeof(AclEntry)));
    if (acl == nullptr) {
        return nullptr;
    }
    acl->magic = kAclMagic;
    acl->count = static_cast<uint32_t>(entries.size());
    if (!entries.empty()) {
        std::memcpy(entries_of(acl), entries.data(), entries.size() * sizeof(AclEntry));
    }
    return acl;
}

// Checks only the header. The count cap limits how far entries_of may be walked.
bool valid_acl(const ACL *acl) {
    return acl != nullptr && acl->magic == kAclMagic && acl->count <= kMaxEntries;
}

// Resolves a file-object name for the security calls: 0 or a Win32 code.
DWORD resolve_object(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                     compat::ResolvedPath &path, struct stat &st) {
    // Only file objects with DACL information are accepted. st is filled here for the caller's
    // later mode choice.
    if (name == nullptr || type != SE_FILE_OBJECT || info != DACL_SECURITY_INFORMATION) {
        return ERROR_INVALID_PARAMETER;
    }
    auto resolved = compat::resolve_path(name);
    if (!resolved) {
        // Passes on whatever last error the failed resolution left.
        return GetLastError();
    }
    path = std::move(*resolved);
    if (::stat(path.host.c_str(), &st) != 0) {
        return compat::win32_error_from_errno(errno, path.host);
    }
    return ERROR_SUCCESS;
}

}  // namespace

DWORD GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                            SECURITY_INFORMATION SecurityInfo, PSID *ppsidOwner, PSID *ppsidGroup,
                            PACL *ppDacl, PACL *ppSacl,
                            PSECURITY_DESCRIPTOR *ppSecurityDescriptor) {
    // Only the descriptor, and optionally the DACL, may be requested.
    if (ppsidOwner != nullptr || ppsidGroup != nullptr || ppSacl != nullptr ||
        ppSecurityDescriptor == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    compat::ResolvedPath path;
    struct stat st;
    DWORD err = resolve_object(pObjectName, ObjectType, SecurityInfo, path, st);
    if (err != ERROR_SUCCESS) {
        return err;
    }
    // The descriptor is the ACL itself; the file's real rights are its mode.
    ACL *acl = make_acl({});
    if (acl == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *ppSecurityDescriptor = acl;
    if (ppDacl != nullptr) {
        *ppDacl = acl;
    }
    return ERROR_SUCCESS;
}

// The old entries are copied first and the new ones appended in order, with no merging: the same
// trustee granted twice gives two entries. The result is always a new allocation, and OldAcl is
// left unchanged.
DWORD SetEntriesInAclW(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_W pListOfExplicitEntries,
                       PACL OldAcl, PACL *NewAcl) {
    if (NewAcl == nullptr || (cCountOfExplicitEntries > 0 && pListOfExplicitEntries == nullptr) ||
        (OldAcl != nullptr && !valid_acl(OldAcl))) {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<AclEntry> entries;
    if (OldAcl != nullptr) {
        entries.assign(entries_of(OldAcl), entries_of(OldAcl) + OldAcl->count);
    }
    for (ULONG i = 0; i < cCountOfExplicitEntries; ++i) {
        const EXPLICIT_ACCESS_W &e = pListOfExplicitEntries[i];
        // Accepts only a single trustee given by name, the modes SET, GRANT and DENY, and
        // inheritance bits within SUB_CONTAINERS_AND_OBJECTS_INHERIT.
        if (e.Trustee.TrusteeForm != TRUSTEE_IS_NAME || e.Trustee.ptstrName == nullptr ||
            e.Trustee.pMultipleTrustee != nullptr ||
            (e.grfAccessMode != SET_ACCESS && e.grfAccessMode != GRANT_ACCESS &&
             e.grfAccessMode != DENY_ACCESS) ||
            (e.grfInheritance & ~SUB_CONTAINERS_AND_OBJECTS_INHERIT) != 0) {
            return ERROR_INVALID_PARAMETER;
        }
        // Capped at 256, so a name of 256 units or more reads as 256 and is refused. The entry
        // limit counts old and new entries together.
        size_t units = compat::u16nlen(e.Trustee.ptstrName, kMaxTrusteeUnits);
        if (units == 0 || units >= kMaxTrusteeUnits || entries.size() >= kMaxEntries) {
            return ERROR_INVALID_PARAMETER;
        }
        AclEntry entry{};
        entry.permissions = e.grfAccessPermissions;
        entry.mode = static_cast<DWORD>(e.grfAccessMode);
        entry.inheritance = e.grfInheritance;
        entry.name_units = static_cast<uint32_t>(units);
        std::memcpy(entry.name, e.Trustee.ptstrName, units * sizeof(char16_t));
        entries.push_back(entry);
    }
    ACL *acl = make_acl(entries);
    if (acl == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *NewAcl = acl;
    return ERROR_SUCCESS;
}

DWORD SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                            SECURITY_INFORMATION SecurityInfo, PSID psidOwner, PSID psidGroup,
                            PACL pDacl, PACL pSacl) {
    if (psidOwner != nullptr || psidGroup != nullptr || pSacl != nullptr ||
        (pDacl != nullptr && !valid_acl(pDacl))) {
        return ERROR_INVALID_PARAMETER;
    }
    compat::ResolvedPath path;
    struct stat st;
    DWORD err = resolve_object(pObjectName, ObjectType, SecurityInfo, path, st);
    if (err != ERROR_SUCCESS) {
        return err;
    }
    if (compat::refuse_read_only(path, "SetNamedSecurityInfoW")) {
        return ERROR_ACCESS_DENIED;
    }
    // The entries are only recorded, one line each: permissions 0x1F01FF are logged as
    // "0x001F01FF", followed by the mode and inheritance as decimal numbers.
    uint32_t count = pDacl != nullptr ? pDacl->count : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const AclEntry &e = entries_of(pDacl)[i];
        char rights[16];
        std::snprintf(rights, sizeof rights, "0x%08X", static_cast<unsigned>(e.permissions));
        compat::record(compat::Log::calls, "SetNamedSecurityInfoW",
                       {compat::field(path.win), compat::field({e.name, e.name_units}), rights,
                        std::to_string(e.mode), std::to_string(e.inheritance)});
    }
    // A NULL DACL and an empty one are logged differently.
    if (count == 0) {
        compat::record(compat::Log::calls, "SetNamedSecurityInfoW",
                       {compat::field(path.win), pDacl == nullptr ? "NULL" : "empty"});
    }
    // Whatever the entries say, including DENY entries, directories become 0777 and files 0666.
    if (::chmod(path.host.c_str(), S_ISDIR(st.st_mode) ? 0777 : 0666) != 0) {
        return compat::win32_error_from_errno(errno, path.host);
    }
    return ERROR_SUCCESS;
}
