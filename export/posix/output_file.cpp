// The output file on POSIX: which kind OUTPUT gets (written as the bytes
// come, replaced, or written in place), standard output, and what a signal
// handler settles before the process ends.
#include "byte_names.h"
#include "in_place_output.h"
#include "output_file.h"
#include "posix/output_backend.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {

namespace posix {

namespace {

// A descriptor handed over (owned_ empty) stays open for whoever goes on
// writing or reading it; what was written has been handed over.
class PosixStream final : public OutputFile {
public:
    explicit PosixStream(int fd) : fd_(fd) {}
    void Attach(UniqueFd fd) {
        fd_ = fd.Get();
        owned_ = std::move(fd);
    }

    bool Write(const char* data, std::size_t n, SystemError& error) override {
        return WriteAll(fd_, data, n, error);
    }

    bool Close(SystemError& error) override {
        fd_ = -1;
        if (!owned_ || close(owned_.Release()) == 0) return true;
        error = LastError();
        return false;
    }

    // What reached it stays.
    void Abandon() override {
        fd_ = -1;
        owned_.Reset();
    }

private:
    int fd_;
    UniqueFd owned_;
};

// Opened through a link of /proc, which the system follows to the file
// itself: written in place when it is a regular file, else as the bytes
// come.
std::unique_ptr<OutputFile> OpenThrough(const std::string& path, SystemError& error) {
    UniqueFd fd(OpenRetrying(path.c_str(), O_WRONLY | O_NOCTTY));
    struct stat st;
    if (!fd || fstat(fd.Get(), &st) != 0) {
        error = LastError();
        return nullptr;
    }
    return S_ISREG(st.st_mode) ? WrittenInPlace(std::move(fd), path) : StreamOutput(std::move(fd));
}

// What stands at the name decides, looked at and then opened without
// following a link; one that changes between the look and the open is
// looked at again.
std::unique_ptr<OutputFile> OpenNamed(const std::string& target, SystemError& error) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        struct stat st;
        if (lstat(target.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                error = LastError();
                return nullptr;
            }
            // A new file: made whole where the name is, or not at all.
            return OpenReplacement(target, error);
        }
        // A device, a terminal or a pipe is opened as a shell opens it (a
        // pipe waits for its reader); a regular file without waiting.
        const bool regular = S_ISREG(st.st_mode);
        UniqueFd fd(OpenRetrying(target.c_str(),
                                 O_WRONLY | O_NOCTTY | O_NOFOLLOW | (regular ? O_NONBLOCK : 0)));
        if (!fd) {
            error = LastError();
            return nullptr;
        }
        struct stat now;
        if (fstat(fd.Get(), &now) != 0 || S_ISREG(now.st_mode) != regular ||
            (regular && !SameFile(st, now)))
            continue;
        if (!regular) return StreamOutput(std::move(fd));
        // Every name of the file keeps pointing at the new document; another
        // user's file in a shared folder may be written but not replaced.
        if (now.st_nlink > 1 || StickyFolderKeepsTheFile(target, now))
            return WrittenInPlace(std::move(fd), target);
        if (std::unique_ptr<OutputFile> file = OpenReplacement(target, error)) return file;
        // A file that may be written in a folder that takes no new file, or
        // whose new file's name would be longer than the system takes.
        if (error == EACCES || error == EPERM || error == ENAMETOOLONG)
            return WrittenInPlace(std::move(fd), target);
        return nullptr;
    }
    error = EAGAIN;
    return nullptr;
}

} // namespace

std::unique_ptr<OutputFile> StreamOutput(UniqueFd fd) {
    auto file = std::make_unique<PosixStream>(-1);
    file->Attach(std::move(fd));
    return file;
}

std::unique_ptr<OutputFile> HandedOutput(int fd) { return std::make_unique<PosixStream>(fd); }

} // namespace posix

std::unique_ptr<OutputFile> OpenSystemOutputFile(std::u16string_view path, SystemError& error) {
    // Memory first: nothing may fail after the file has been truncated.
    const std::string name = EncodeName(path);
    auto file = std::make_unique<posix::PosixStream>(-1);
    posix::UniqueFd fd(posix::OpenRetrying(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
    if (!fd) {
        error = posix::LastError();
        return nullptr;
    }
    file->Attach(std::move(fd));
    return file;
}

std::unique_ptr<OutputFile> OpenReplacingOutputFile(std::u16string_view path, SystemError& error) {
    posix::OutputPlace place;
    if (!posix::FindOutput(EncodeName(path), place, error)) return nullptr;
    switch (place.kind) {
    case posix::OutputPlace::Kind::Handed:
        return posix::HandedOutput(place.descriptor);
    case posix::OutputPlace::Kind::Through:
        return posix::OpenThrough(place.path, error);
    case posix::OutputPlace::Kind::Name:
        break;
    }
    return posix::OpenNamed(place.path, error);
}

int HandedDescriptor(std::u16string_view path) {
    posix::OutputPlace place;
    SystemError ignored = 0;
    if (!posix::FindOutput(EncodeName(path), place, ignored)) return -1;
    return place.kind == posix::OutputPlace::Kind::Handed ? place.descriptor : -1;
}

void SettlePendingOutput() {
    SettleInPlaceCopies([] {
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    });
    if (const char* name = posix::Pending.Wait()) unlink(name);
}

std::unique_ptr<OutputFile> OpenStandardOutput(std::u16string_view, SystemError& error) {
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0) {
        error = posix::LastError();
        return nullptr;
    }
    return posix::HandedOutput(STDOUT_FILENO);
}

std::string SystemErrorText(SystemError error) { return std::strerror(static_cast<int>(error)); }

} // namespace velmora
