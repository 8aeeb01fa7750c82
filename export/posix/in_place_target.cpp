// The in-place target on POSIX: the file chosen at the open, locked with
// flock (the holder of a lock that is in the way read from /proc/locks),
// its room reserved with fallocate, written with pwrite, its signals held
// while the copy runs.
#include "byte_names.h"
#include "in_place_output.h"
#include "posix/output_backend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

namespace velmora::posix {

namespace {

// The process that holds a flock lock on the file dev:ino, from the
// system's table of locks ("1: FLOCK ADVISORY WRITE 1234 08:01:5678 0 EOF";
// waiters are marked "->"), and its program's name.
LockHolder FlockHolder(dev_t dev, ino_t ino) {
    LockHolder holder;
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return holder;
    char line[256];
    // Each line of the table is one lock; the first granted flock lock on this file ends the
    // search.
    while (std::fgets(line, sizeof line, locks) != nullptr) {
        char kind[16], mode[16], access[16];
        long process = 0;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        // The example line gives device 8:1 from hex and inode 5678 from decimal. A waiter's "->"
        // shifts the words by one, so %ld meets "WRITE", fewer than seven fields are read and the
        // line is skipped.
        if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &process,
                        &major, &minor, &inode) != 7)
            continue;
        if (std::string_view(kind) != "FLOCK" || process <= 0 || makedev(major, minor) != dev ||
            inode != ino)
            continue;
        holder.process = static_cast<unsigned long>(process);
        break;
    }
    std::fclose(locks);
    // Zero means that no holder was found, for instance because the lock was released before the
    // table was read.
    if (holder.process == 0) return holder;
    const std::string comm = "/proc/" + std::to_string(holder.process) + "/comm";
    if (std::FILE* name = std::fopen(comm.c_str(), "re")) {
        char program[64] = {};
        if (std::fgets(program, sizeof program, name) != nullptr) {
            std::string text(program);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            holder.program = DecodeName(text);
        }
        std::fclose(name);
    }
    return holder;
}

// Works through the one descriptor it owns, never by path. Size and Shares answer from the
// snapshot that Look takes in st_, so Look has to succeed before them, and again after the file
// has changed.
class PosixInPlaceTarget final : public InPlaceTarget {
public:
    // file_ is declared before fd_ and so is initialised first; fd_ reads from file_ because the
    // parameter has been moved from by then.
    explicit PosixInPlaceTarget(UniqueFd fd) : file_(std::move(fd)), fd_(file_.Get()) {}

    // A file system without locks (ENOLCK, EOPNOTSUPP) is written unlocked.
    Lock TryLock(SystemError&) override {
        for (;;) {
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return Lock::Taken;
            if (errno == EWOULDBLOCK) return Lock::Busy;
            if (errno != EINTR) return Lock::Taken;
        }
    }

    // Errors other than EINTR end the wait as if the lock were held, matching TryLock.
    bool WaitForLock(SystemError&) override {
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
        return true;
    }

    LockHolder Holder() const override {
        // A local stat, so asking for the holder leaves the snapshot in st_ as it was.
        struct stat st;
        if (fstat(fd_, &st) != 0) return {};
        return FlockHolder(st.st_dev, st.st_ino);
    }

    bool Look(SystemError& error) override { return fstat(fd_, &st_) == 0 || Failed(error); }

    std::uint64_t Size() const override { return static_cast<std::uint64_t>(st_.st_size); }

    bool Shares(const std::u16string& folder) const override {
        struct stat st;
        return stat(EncodeName(folder).c_str(), &st) == 0 && st.st_dev == st_.st_dev;
    }

    bool SizeAllowed(std::uint64_t size, SystemError& error) override {
        struct rlimit limit;
        // The limit itself is still allowed: under 1000 bytes, 1000 passes and 1001 gives EFBIG. A
        // limit that cannot be read counts as none.
        if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
            size <= limit.rlim_cur)
            return true;
        error = EFBIG;
        return false;
    }

    Room Reserve(std::uint64_t size, SystemError& error) override {
        // fallocate refuses a length of zero with EINVAL, which below would read as a file system
        // that cannot reserve.
        if (size == 0) return Room::Reserved;
        int reserved;
        do {
            // FALLOC_FL_KEEP_SIZE reserves blocks past the end without changing the file's length;
            // the bytes already there stay.
            reserved = fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
        } while (reserved != 0 && errno == EINTR);
        if (reserved == 0) return Room::Reserved;
        if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return Room::CannotReserve;
        error = LastError();
        return errno == ENOSPC || errno == EDQUOT ? Room::NoRoom : Room::Failed;
    }

    // Writes zeros over the unallocated stretches below size, so that they get blocks; data is
    // left alone. With data up to 65536 and size 200000, the writes are 65536 bytes at 65536,
    // 65536 at 131072 and 3392 at 196608.
    bool FillHoles(std::uint64_t size, SystemError& error) override {
        static const char zeros[64 * 1024] = {};
        for (off_t at = 0; static_cast<std::uint64_t>(at) < size;) {
            const off_t hole = lseek(fd_, at, SEEK_HOLE);
            // The end of the file counts as a hole too, so a file shorter than size is extended
            // with zeros up to it.
            if (hole < 0 || static_cast<std::uint64_t>(hole) >= size) return true;
            off_t data = lseek(fd_, hole, SEEK_DATA);
            // SEEK_DATA fails when no data follows the hole; the hole then runs to size.
            if (data < 0 || static_cast<std::uint64_t>(data) > size)
                data = static_cast<off_t>(size);
            for (off_t z = hole; z < data;) {
                const std::size_t n = static_cast<std::size_t>(
                    data - z < off_t(sizeof zeros) ? data - z : off_t(sizeof zeros));
                if (!WriteAll(fd_, zeros, n, error, static_cast<std::uint64_t>(z))) return false;
                z += static_cast<off_t>(n);
            }
            at = data;
        }
        return true;
    }

    bool WriteAt(std::uint64_t at, const char* data, std::size_t n, SystemError& error) override {
        return WriteAll(fd_, data, n, error, at);
    }

    bool EndAt(std::uint64_t size, SystemError& error) override {
        while (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
            if (errno != EINTR) return Failed(error);
        }
        return true;
    }

    // The mask belongs to the calling thread, so EndCopy must run on the thread that called
    // BeginCopy.
    void BeginCopy() override { held_.emplace(); }
    void EndCopy() override { held_.reset(); }
    SystemError Ending() const override { return ECANCELED; }

    bool Flush(SystemError& error) override {
        // EINVAL means that the descriptor's file does not support syncing, which is not treated
        // as a failed write.
        if (fsync(fd_) == 0 || errno == EINVAL) return true;
        return Failed(error);
    }

    bool Close(SystemError& error) override {
        // Release gives up ownership before close, so the destructor cannot close the same number
        // again, even when close reports an error.
        fd_ = -1;
        return close(file_.Release()) == 0 || Failed(error);
    }

private:
    static bool Failed(SystemError& error) {
        error = LastError();
        return false;
    }

    UniqueFd file_;
    int fd_; // file_'s while it is open
    struct stat st_ {};
    std::optional<SignalsHeld> held_;
};

} // namespace

std::unique_ptr<OutputFile> WrittenInPlace(UniqueFd fd, const std::string& path) {
    // The path only supplies a decoded name for InPlaceOutput; the target reaches the file through
    // fd.
    return std::make_unique<InPlaceOutput>(std::make_unique<PosixInPlaceTarget>(std::move(fd)),
                                           DecodeName(path));
}

} // namespace velmora::posix
