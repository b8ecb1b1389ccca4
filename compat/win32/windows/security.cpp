// Access lists on files: the system's advapi32.
#include "kqwin32/security.h"

#include "system.h"

using namespace kqsys;

// Our trustee and explicit-access records reach advapi32 by pointer cast, so their size, alignment
// and the offsets of the name and the nested trustee must match the system's, or the build stops
// here.
KQ_SAME_LAYOUT(TRUSTEE_W, sys::TRUSTEE_W);
KQ_SAME_FIELD(TRUSTEE_W, sys::TRUSTEE_W, ptstrName);
KQ_SAME_LAYOUT(EXPLICIT_ACCESS_W, sys::EXPLICIT_ACCESS_W);
KQ_SAME_FIELD(EXPLICIT_ACCESS_W, sys::EXPLICIT_ACCESS_W, Trustee);

// Each out pointer is handed over as is; the owner, group and list pointers the system fills point
// into the one descriptor it allocates in *ppSecurityDescriptor, which the caller frees with
// LocalFree.
DWORD GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                            SECURITY_INFORMATION SecurityInfo, PSID *ppsidOwner, PSID *ppsidGroup,
                            PACL *ppDacl, PACL *ppSacl,
                            PSECURITY_DESCRIPTOR *ppSecurityDescriptor) {
    return sys::GetNamedSecurityInfoW(
        w(pObjectName), static_cast<sys::SE_OBJECT_TYPE>(ObjectType), SecurityInfo,
        cast<sys::PSID *>(ppsidOwner), cast<sys::PSID *>(ppsidGroup), cast<sys::PACL *>(ppDacl),
        cast<sys::PACL *>(ppSacl), cast<sys::PSECURITY_DESCRIPTOR *>(ppSecurityDescriptor));
}
// The system allocates the new list and returns it through NewAcl for the caller to free with
// LocalFree; OldAcl may be null to start from an empty list.
DWORD SetEntriesInAclW(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_W pListOfExplicitEntries,
                       PACL OldAcl, PACL *NewAcl) {
    return sys::SetEntriesInAclW(cCountOfExplicitEntries,
                                 cast<sys::PEXPLICIT_ACCESS_W>(pListOfExplicitEntries),
                                 cast<sys::PACL>(OldAcl), cast<sys::PACL *>(NewAcl));
}
// The object type crosses by static_cast, so each of our enumerators must carry the system's
// number.
DWORD SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                            SECURITY_INFORMATION SecurityInfo, PSID psidOwner, PSID psidGroup,
                            PACL pDacl, PACL pSacl) {
    return sys::SetNamedSecurityInfoW(w(pObjectName), static_cast<sys::SE_OBJECT_TYPE>(ObjectType),
                                      SecurityInfo, cast<sys::PSID>(psidOwner),
                                      cast<sys::PSID>(psidGroup), cast<sys::PACL>(pDacl),
                                      cast<sys::PACL>(pSacl));
}
