// Who may read the new file and what it takes over from the old one: the
// owner and group, the mode, the extended attributes and ACLs; or, for a
// new name, what the umask or the folder's default ACL gives.
#include "posix/output_backend.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::posix {

namespace {

// The permission bits a default ACL gives a new file in the folder, which
// then takes the place of the umask: the owner's, the mask's (or the
// group's, without a mask) and others'. -1 when the folder has none.
long DefaultAclMode(const std::string& folder) {
    // The system's layout of a POSIX ACL in its extended attribute: a
    // 32-bit version (2), then entries of a 16-bit tag, 16-bit permissions
    // and a 32-bit id, in the machine's byte order.
    enum : std::uint16_t { kUserObj = 0x01, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20 };
    const char* name = folder.empty() ? "." : folder.c_str();
    const ssize_t size = getxattr(name, "system.posix_acl_default", nullptr, 0);
    if (size < 4) return -1;
    std::string acl(static_cast<std::size_t>(size), '\0');
    const ssize_t n = getxattr(name, "system.posix_acl_default", acl.data(), acl.size());
    if (n < 4) return -1;
    long user = -1, group = -1, mask = -1, other = -1;
    for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(n); at += 8) {
        std::uint16_t tag, perm;
        std::memcpy(&tag, acl.data() + at, 2);
        std::memcpy(&perm, acl.data() + at + 2, 2);
        const long bits = perm & 7;
        if (tag == kUserObj) user = bits;
        if (tag == kGroupObj) group = bits;
        if (tag == kMask) mask = bits;
        if (tag == kOther) other = bits;
    }
    if (user < 0 || group < 0 || other < 0) return -1;
    return user << 6 | (mask >= 0 ? mask : group) << 3 | other;
}

// Copies every extended attribute of the file at path that this process
// may set onto fd: user attributes and the access ACL, and, where the
// process is allowed (root), the security and trusted ones. Best effort.
void CopyExtendedAttributes(const char* path, int fd) {
    const ssize_t listSize = llistxattr(path, nullptr, 0);
    if (listSize <= 0) return;
    std::string names(static_cast<std::size_t>(listSize), '\0');
    const ssize_t n = llistxattr(path, names.data(), names.size());
    if (n <= 0) return;
    std::string value;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
        const char* name = names.c_str() + at;
        at += std::strlen(name) + 1;
        const ssize_t size = lgetxattr(path, name, nullptr, 0);
        if (size < 0) continue;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = lgetxattr(path, name, value.data(), value.size());
        if (got < 0) continue;
        fsetxattr(fd, name, value.data(), static_cast<std::size_t>(got), 0);
    }
}

} // namespace

void TakeOverOwnerAndMode(int fd, const struct stat& old, const char* path) {
    struct stat now;
    if (fstat(fd, &now) != 0) return;
    bool ownerKept = now.st_uid == old.st_uid;
    bool groupKept = now.st_gid == old.st_gid;
    if (!ownerKept || !groupKept) {
        if (fchown(fd, old.st_uid, old.st_gid) == 0) {
            ownerKept = groupKept = true;
        } else if (!groupKept) {
            groupKept = fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
        }
    }
    mode_t mode = old.st_mode & 07777;
    // A set-id bit is the old owner's or group's to give, not this one's.
    if (!ownerKept) mode &= ~mode_t(S_ISUID);
    if (!groupKept) mode &= ~mode_t(S_ISGID);
    fchmod(fd, mode);
    CopyExtendedAttributes(path, fd);
}

void TakeNewFileMode(int fd, const std::string& folder, mode_t umask) {
    const long fromAcl = DefaultAclMode(folder);
    fchmod(fd, fromAcl >= 0 ? mode_t(0666 & fromAcl) : mode_t(0666 & ~umask));
}

// Read where other threads cannot see it change: umask() sets it to read it.
mode_t CurrentUmask() {
    const int fd = OpenRetrying("/proc/self/status", O_RDONLY);
    if (fd >= 0) {
        char text[1024];
        ssize_t n;
        do {
            n = read(fd, text, sizeof text - 1);
        } while (n < 0 && errno == EINTR);
        close(fd);
        if (n > 0) {
            text[n] = '\0';
            if (const char* line = std::strstr(text, "\nUmask:")) {
                mode_t mask = 0;
                const char* c = line + 7;
                while (*c == '\t' || *c == ' ') ++c;
                if (*c >= '0' && *c <= '7') {
                    for (; *c >= '0' && *c <= '7'; ++c) mask = mask * 8 + mode_t(*c - '0');
                    return mask & 0777;
                }
            }
        }
    }
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

bool StickyFolderKeepsTheFile(const std::string& target, const struct stat& file) {
    const uid_t me = geteuid();
    if (me == 0 || file.st_uid == me) return false;
    const std::string folder = FolderOf(target);
    struct stat st;
    if (stat(folder.empty() ? "." : folder.c_str(), &st) != 0) return false;
    return (st.st_mode & S_ISVTX) != 0 && st.st_uid != me;
}

} // namespace velmora::posix
