// Who may read the new file on Windows: its user alone while it is written,
// then the old file's security descriptor as it is (replaced), or the
// permissions a file made at that name gets (a new name).
#include "win32/output_backend.h"

#include <aclapi.h>

namespace velmora::win32 {

// Reading, writing and deleting it, which is all its writer does; no right
// to run it, which Wine would show as execute bits (it shows the entry as
// the user's and the group's bits: 0640 under a umask of 022).
SECURITY_ATTRIBUTES* OwnerOnlySecurity::Attributes() {
    HANDLE opened = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return nullptr;
    const UniqueKernelHandle token(opened);
    DWORD size = 0;
    if (!GetTokenInformation(token.Get(), TokenUser, user_, sizeof user_, &size)) return nullptr;
    const PSID sid = reinterpret_cast<TOKEN_USER*>(user_)->User.Sid;
    ACL* acl = reinterpret_cast<ACL*>(acl_);
    if (!InitializeAcl(acl, sizeof acl_, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE,
                             sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return nullptr;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    return &attributes_;
}

namespace {

// The file's security descriptor: owner, group and DACL, as it is.
UniqueLocal DescriptorOf(const std::wstring& path, SECURITY_INFORMATION what) {
    DWORD needed = 0;
    GetFileSecurityW(path.c_str(), what, nullptr, 0, &needed);
    if (needed == 0) return UniqueLocal();
    UniqueLocal descriptor(LocalAlloc(LMEM_FIXED, needed));
    if (!descriptor || !GetFileSecurityW(path.c_str(), what, descriptor.Get(), needed, &needed))
        return UniqueLocal();
    return descriptor;
}

} // namespace

// The old file's descriptor is set as it stands, with the low-level call
// that takes its DACL's entries, inherited ones too, and its protection as
// they are (the high-level one would make the inherited entries anew):
// the owner and group where this user may give them (the owner takes a
// privilege when it is another's), else the DACL alone. ReplaceFileW keeps
// the DACL on Windows as well, but neither the owner nor, with
// REPLACEFILE_IGNORE_MERGE_ERRORS, a DACL it could not merge; under Wine it
// keeps nothing. A name that was taken when the file was made and is free
// now gets an empty DACL, unprotected: the folder's inherited entries
// alone. A file made for a new name has its permissions.
void TakeSecurity(const std::wstring& temp, const std::wstring& target, bool replaced,
                  bool ownerOnly) {
    if (replaced) {
        const SECURITY_INFORMATION all =
            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
        const UniqueLocal old = DescriptorOf(target, all);
        if (!old) return;
        if (!SetFileSecurityW(temp.c_str(), all, old.Get()))
            SetFileSecurityW(temp.c_str(), DACL_SECURITY_INFORMATION, old.Get());
        return;
    }
    if (!ownerOnly) return;
    ACL empty;
    if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return;
    std::wstring name = temp;
    SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                          nullptr, nullptr, &empty, nullptr);
}

} // namespace velmora::win32
