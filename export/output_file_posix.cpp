// The output file on POSIX systems: written in place (created or truncated),
// written beside the old file and renamed over it, or standard output.
#include "byte_names.h"
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace velmora {

namespace {

// write(2) until every byte is out. A short write is not a failure by
// itself; the next call tells.
bool WriteAll(int fd, const char* data, std::size_t n, SystemError& error) {
    while (n > 0) {
        const ssize_t written = write(fd, data, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            error = static_cast<SystemError>(errno);
            return false;
        }
        if (written == 0) {
            error = ENOSPC;
            return false;
        }
        data += written;
        n -= static_cast<std::size_t>(written);
    }
    return true;
}

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

class PosixOutputFile final : public OutputFile {
public:
    PosixOutputFile() = default;
    PosixOutputFile(const PosixOutputFile&) = delete;
    PosixOutputFile& operator=(const PosixOutputFile&) = delete;
    ~PosixOutputFile() override {
        if (fd_ >= 0) close(fd_);
    }

    bool Write(const char* data, std::size_t n, SystemError& error) override {
        return WriteAll(fd_, data, n, error);
    }

    bool Close(SystemError& error) override {
        const int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0) {
            error = static_cast<SystemError>(errno);
            return false;
        }
        return true;
    }

    void Attach(int fd) { fd_ = fd; }

private:
    int fd_ = -1;
};

// Whether the file at path could be opened for writing in place: the
// refusal a rename would not give (it ignores the file's own mode).
bool MayWriteInPlace(const char* path, SystemError& error) {
    // Non-blocking, so that nothing waits here; only regular files are probed.
    const int fd = OpenRetrying(path, O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = static_cast<SystemError>(errno);
        return false;
    }
    close(fd);
    return true;
}

class ReplacingOutputFile final : public OutputFile {
public:
    ReplacingOutputFile(std::string target, bool targetExists)
        : target_(std::move(target)), targetExists_(targetExists) {}
    ReplacingOutputFile(const ReplacingOutputFile&) = delete;
    ReplacingOutputFile& operator=(const ReplacingOutputFile&) = delete;
    ~ReplacingOutputFile() override { Discard(); }

    // Creates the new file beside the target, with the old file's mode (or
    // the mode a new file would get).
    bool Create(const struct stat* old, SystemError& error) {
        const std::size_t slash = target_.rfind('/');
        const std::string folder =
            slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
        folder_ = folder.empty() ? "." : folder;
        // A hidden name that says whose it is; the number only has to differ
        // from one left behind by another run.
        unsigned long long n = static_cast<unsigned long long>(getpid()) * 1000003ULL +
                               static_cast<unsigned long long>(
                                   std::chrono::steady_clock::now().time_since_epoch().count());
        for (int attempt = 0; attempt < 100;
             ++attempt, n = n * 6364136223846793005ULL + 1442695040888963407ULL) {
            temp_ = folder + "." + base + "." + std::to_string(n % 1000000000ULL) + ".tmp";
            fd_ = OpenRetrying(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666);
            if (fd_ >= 0) break;
            if (errno != EEXIST) break;
        }
        if (fd_ < 0) {
            error = static_cast<SystemError>(errno);
            temp_.clear();
            return false;
        }
        if (old != nullptr) {
            // Best effort: the owner can only be kept by a process allowed to.
            if (fchown(fd_, old->st_uid, old->st_gid) != 0) {
                // The new file stays the writer's own.
            }
            fchmod(fd_, old->st_mode & 07777);
        }
        return true;
    }

    bool Write(const char* data, std::size_t n, SystemError& error) override {
        if (WriteAll(fd_, data, n, error)) return true;
        writeFailed_ = true;
        writeError_ = error;
        return false;
    }

    bool Close(SystemError& error) override {
        // After a failed write the file is closed too, but never put in place.
        if (writeFailed_) {
            error = writeError_;
            Discard();
            return false;
        }
        // On the disk before the name points at it, so that a crash leaves
        // the old file or the whole new one.
        if (fsync(fd_) != 0 && errno != EINVAL) return Failed(error);
        const int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0) return Failed(error);
        if (targetExists_ && !MayWriteInPlace(target_.c_str(), error)) {
            Discard();
            return false;
        }
        if (rename(temp_.c_str(), target_.c_str()) != 0) return Failed(error);
        temp_.clear(); // keeps its memory: clear() does not allocate
        SyncFolder();
        return true;
    }

private:
    bool Failed(SystemError& error) {
        error = static_cast<SystemError>(errno);
        Discard();
        return false;
    }

    void Discard() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        if (!temp_.empty()) unlink(temp_.c_str());
        temp_.clear();
    }

    // The rename itself on the disk; a folder that cannot be synced is no
    // failure of the export. Nothing here may allocate: the file is in
    // place already.
    void SyncFolder() {
        const int fd = OpenRetrying(folder_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
        fsync(fd);
        close(fd);
    }

    std::string target_;
    bool targetExists_;
    std::string folder_; // the target's
    std::string temp_;
    int fd_ = -1;
    bool writeFailed_ = false;
    SystemError writeError_ = 0;
};

} // namespace

std::unique_ptr<OutputFile> OpenSystemOutputFile(std::u16string_view path, SystemError& error) {
    // Memory first: nothing may fail after the file has been truncated.
    const std::string bytes = EncodeName(path);
    auto file = std::make_unique<PosixOutputFile>();
    const int fd = OpenRetrying(bytes.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        error = static_cast<SystemError>(errno);
        return nullptr;
    }
    file->Attach(fd);
    return file;
}

std::unique_ptr<OutputFile> OpenReplacingOutputFile(std::u16string_view path, SystemError& error) {
    std::string target = EncodeName(path);
    struct stat st;
    const bool exists = stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return OpenSystemOutputFile(path, error);
    if (exists) {
        if (!MayWriteInPlace(target.c_str(), error)) return nullptr;
        // Through a link, the file it leads to is replaced, the link kept.
        struct stat link;
        if (lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            char* real = realpath(target.c_str(), nullptr);
            if (real == nullptr) {
                error = static_cast<SystemError>(errno);
                return nullptr;
            }
            target = real;
            std::free(real);
        }
    } else if (errno != ENOENT) {
        error = static_cast<SystemError>(errno);
        return nullptr;
    } else {
        // A link that leads nowhere yet: written through, as in place.
        struct stat link;
        if (lstat(target.c_str(), &link) == 0) return OpenSystemOutputFile(path, error);
    }
    auto file = std::make_unique<ReplacingOutputFile>(std::move(target), exists);
    if (!file->Create(exists ? &st : nullptr, error)) return nullptr;
    return file;
}

std::unique_ptr<OutputFile> OpenStandardOutput(std::u16string_view, SystemError& error) {
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0) {
        error = static_cast<SystemError>(errno);
        return nullptr;
    }
    class StandardOutput final : public OutputFile {
    public:
        bool Write(const char* data, std::size_t n, SystemError& error) override {
            return WriteAll(STDOUT_FILENO, data, n, error);
        }
        // Left open for whoever reads on; what was written has been handed over.
        bool Close(SystemError&) override { return true; }
    };
    return std::make_unique<StandardOutput>();
}

std::string SystemErrorText(SystemError error) { return std::strerror(static_cast<int>(error)); }

} // namespace velmora
