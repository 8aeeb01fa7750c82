// Link counts on POSIX systems: statx for one folder's, statfs for whether
// its file system's tell anything (link_counts.h).
#include "link_counts.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

namespace velmora {

bool FileSystemCountsSubfolders(std::int64_t type) {
#ifdef __linux__
    // Those known to keep the count, each shown to by a test on a real one;
    // btrfs counts every folder 1, and FUSE, network and pseudo file
    // systems count as their servers please.
    switch (type) {
    case EXT2_SUPER_MAGIC: // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
        return true;
    default:
        return false;
    }
#else
    (void)type;
    return false;
#endif
}

bool CountsSubfolders(int fd) {
#ifdef __linux__
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && FileSystemCountsSubfolders(fs.f_type);
#else
    (void)fd;
    return false;
#endif
}

bool StatFolder(int dirFd, const char* name, FolderIdentity& identity, bool& twoLinks) {
#ifdef STATX_NLINK
    struct statx sx;
    constexpr unsigned kNeeded = STATX_TYPE | STATX_INO;
    if (statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kNeeded | STATX_NLINK, &sx) !=
            0 ||
        (sx.stx_mask & kNeeded) != kNeeded || !S_ISDIR(sx.stx_mode))
        return false;
    identity = FolderIdentity{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino};
    twoLinks = (sx.stx_mask & STATX_NLINK) != 0 && sx.stx_nlink == 2;
    return true;
#else
    (void)dirFd;
    (void)name;
    (void)identity;
    (void)twoLinks;
    return false;
#endif
}

} // namespace velmora
