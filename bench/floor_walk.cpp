// The floor of the benchmark: the least work any exporter of a folder tree
// must do. Every folder is opened (relative to its parent's descriptor, so no
// path is looked up twice), its entries are read with getdents64 into a large
// buffer, and it is closed. Nothing is decoded, stored or written.
//
// Usage: velmora-bench-floor FOLDER
// Exit status 0 when the root could be listed, 1 otherwise.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

constexpr unsigned char kTypeDir = 4;      // DT_DIR
constexpr std::size_t kBufferSize = 1 << 16;  // one call lists any folder of the bench tree

// One buffer per level: a parent's unread entries stay in its buffer while
// its children are listed. Levels are kept between siblings, so the walk
// allocates only when it first reaches a new depth.
std::vector<std::vector<char>> Buffers;

bool IsDotEntry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void Walk(int fd, std::size_t depth) {
    if (Buffers.size() <= depth) Buffers.emplace_back(kBufferSize);
    for (;;) {
        char* const buffer = Buffers[depth].data();
        const long n = syscall(SYS_getdents64, fd, buffer, kBufferSize);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            const auto* e = reinterpret_cast<const Dirent64*>(buffer + off);
            off += e->d_reclen;
            if (e->d_type != kTypeDir || IsDotEntry(e->d_name)) continue;
            const int child = openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (child < 0) continue;
            Walk(child, depth + 1);
        }
    }
    close(fd);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: velmora-bench-floor FOLDER\n", stderr);
        return 2;
    }
    const int root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        std::fprintf(stderr, "velmora-bench-floor: cannot open '%s': %s\n", argv[1],
                     std::strerror(errno));
        return 1;
    }
    Walk(root, 0);
    return 0;
}
