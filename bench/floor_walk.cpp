// The floor of the benchmark: the least work any exporter of a folder tree
// must do. Every folder is opened (relative to its parent's descriptor, so no
// path is looked up twice), its entries are read with getdents64 into a large
// buffer, and it is closed. Nothing is decoded, stored or written.
//
// With --follow, links to folders (and entries of unknown type) are entered
// too, except a link back to a folder on the current path, which is the
// least an exporter that follows links must do to end.
//
// With --threads-at DEPTH, the folders DEPTH levels below FOLDER are each
// walked by a thread of their own (the levels above by the first thread,
// before the threads start): on the balanced tree of 111,110 folders,
// depth 2 gives 100 threads. With --own-tables each of those threads first
// takes a descriptor table of its own (unshare(CLONE_FILES)), so that its
// opens and closes never wait on the lock of the process's one table: the
// floor of a walk among threads.
//
// With --no-leaves (no links followed), a folder whose link count is 2 has
// no subfolders and is not opened: statx of its name in place of open,
// getdents64 and close.
//
// Usage: velmora-bench-floor [--follow | --no-leaves] [--threads-at DEPTH
//        [--own-tables]] FOLDER
// Exit status 0 when the root could be listed, 1 otherwise.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// struct linux_dirent64 from getdents64(2); glibc declares no type for it.
struct Dirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

constexpr unsigned char kTypeUnknown = 0;    // DT_UNKNOWN
constexpr unsigned char kTypeDir = 4;        // DT_DIR
constexpr unsigned char kTypeLink = 10;      // DT_LNK
constexpr std::size_t kBufferSize = 1 << 16; // one call lists any folder of the bench tree

// One level per folder on the current path. A parent's unread entries stay
// in its buffer while its children are listed. Levels are kept between
// siblings, so the walk allocates only when it first reaches a new depth.
struct Level {
    std::vector<char> buffer = std::vector<char>(kBufferSize);
    int fd = -1;
    bool identified = false; // dev and ino hold the folder's identity
    dev_t dev = 0;
    ino_t ino = 0;
};
thread_local std::vector<Level> Levels;
bool Follow = false;
bool NoLeaves = false;
// With --threads-at: the depth whose folders go to threads, and their paths.
std::size_t SplitAt = 0;
bool Splitting = false;
std::vector<std::string> Split;
thread_local std::string Path; // the path of the folder walked (while splitting)

// Whether (dev, ino) is a folder on the path down to depth. Identities are
// looked up only when a link asks, once per folder.
bool OnPath(dev_t dev, ino_t ino, std::size_t depth) {
    for (std::size_t i = 0; i <= depth; ++i) {
        Level& l = Levels[i];
        if (!l.identified) {
            struct stat st;
            if (fstat(l.fd, &st) != 0) continue;
            l.identified = true;
            l.dev = st.st_dev;
            l.ino = st.st_ino;
        }
        if (l.dev == dev && l.ino == ino) return true;
    }
    return false;
}

bool IsDotEntry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Whether the entry is a folder to enter. When stated comes back true, st
// is what stat said of it: the child's identity, so it is not asked twice.
bool Enter(int fd, const Dirent64* e, std::size_t depth, struct stat& st, bool& stated) {
    stated = false;
    if (e->d_type == kTypeDir) return !IsDotEntry(e->d_name);
    if (!Follow || (e->d_type != kTypeLink && e->d_type != kTypeUnknown)) return false;
    if (IsDotEntry(e->d_name)) return false;
    if (fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) return false;
    stated = true;
    return !OnPath(st.st_dev, st.st_ino, depth);
}

void Walk(int fd, std::size_t depth, const struct stat* identity) {
    if (Levels.size() <= depth) Levels.emplace_back();
    Levels[depth].fd = fd;
    Levels[depth].identified = identity != nullptr;
    if (identity != nullptr) {
        Levels[depth].dev = identity->st_dev;
        Levels[depth].ino = identity->st_ino;
    }
    for (;;) {
        char* const buffer = Levels[depth].buffer.data();
        const long n = syscall(SYS_getdents64, fd, buffer, kBufferSize);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            const auto* e = reinterpret_cast<const Dirent64*>(buffer + off);
            off += e->d_reclen;
            struct stat st;
            bool stated;
            if (!Enter(fd, e, depth, st, stated)) continue;
            if (NoLeaves) {
                struct statx sx;
                if (statx(fd, e->d_name, AT_SYMLINK_NOFOLLOW, STATX_NLINK, &sx) == 0 &&
                    sx.stx_nlink == 2)
                    continue;
            }
            if (Splitting && depth + 1 == SplitAt) {
                Split.push_back(Path + "/" + e->d_name);
                continue;
            }
            const int child = openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (child < 0) continue;
            const std::size_t length = Path.size();
            if (Splitting) Path.append("/").append(e->d_name);
            Walk(child, depth + 1, stated ? &st : nullptr);
            if (Splitting) Path.resize(length);
        }
    }
    close(fd);
}

} // namespace

int main(int argc, char** argv) {
    bool ownTables = false;
    int first = 1;
    for (; first < argc - 1; ++first) {
        if (std::strcmp(argv[first], "--follow") == 0) {
            Follow = true;
        } else if (std::strcmp(argv[first], "--no-leaves") == 0) {
            NoLeaves = true;
        } else if (std::strcmp(argv[first], "--own-tables") == 0) {
            ownTables = true;
        } else if (std::strcmp(argv[first], "--threads-at") == 0 && first + 2 < argc) {
            SplitAt = std::strtoul(argv[++first], nullptr, 10);
            Splitting = SplitAt > 0;
        } else {
            break;
        }
    }
    if (argc != first + 1 || (Follow && NoLeaves)) {
        std::fputs("usage: velmora-bench-floor [--follow | --no-leaves] [--threads-at DEPTH "
                   "[--own-tables]] FOLDER\n",
                   stderr);
        return 2;
    }
    const char* const folder = argv[first];
    const int root = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        std::fprintf(stderr, "velmora-bench-floor: cannot open '%s': %s\n", folder,
                     std::strerror(errno));
        return 1;
    }
    Path = folder;
    Walk(root, 0, nullptr);
    if (!Splitting) return 0;
    Splitting = false;
    std::vector<std::thread> threads;
    threads.reserve(Split.size());
    for (const std::string& path : Split)
        threads.emplace_back([&path, ownTables] {
            if (ownTables && unshare(CLONE_FILES) != 0) std::perror("unshare(CLONE_FILES)");
            const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) Walk(fd, 0, nullptr);
        });
    for (std::thread& t : threads) t.join();
    return 0;
}
