// The output file on POSIX systems: opened for writing, created or truncated.
#include "byte_names.h"
#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {

namespace {

class PosixOutputFile final : public OutputFile {
public:
    PosixOutputFile() = default;
    PosixOutputFile(const PosixOutputFile&) = delete;
    PosixOutputFile& operator=(const PosixOutputFile&) = delete;
    ~PosixOutputFile() override {
        if (fd_ >= 0) close(fd_);
    }

    bool Write(const char* data, std::size_t n, SystemError& error) override {
        // A short write is not a failure by itself; the next call tells.
        while (n > 0) {
            const ssize_t written = write(fd_, data, n);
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

} // namespace

std::unique_ptr<OutputFile> OpenSystemOutputFile(std::u16string_view path, SystemError& error) {
    // Memory first: nothing may fail after the file has been truncated.
    const std::string bytes = EncodeName(path);
    auto file = std::make_unique<PosixOutputFile>();
    int fd;
    do {
        fd = open(bytes.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = static_cast<SystemError>(errno);
        return nullptr;
    }
    file->Attach(fd);
    return file;
}

std::string SystemErrorText(SystemError error) {
    return std::strerror(static_cast<int>(error));
}

} // namespace velmora
