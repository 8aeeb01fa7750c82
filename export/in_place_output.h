// An OUTPUT written in place, for both backends: the document is held until
// Close, and Close changes nothing of the file until the new document is
// known to fit, then writes all of it. The order of its steps is the one
// policy; each backend says how its system takes each step.
#pragma once

#include "output_file.h"
#include "pending_name.h"
#include "scratch_space.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace velmora {

// The copies into an OUTPUT written in place that are under way, which
// SettlePendingOutput waits for.
inline CopiesUnderWay InPlaceCopies;

// The existing file, as one backend opens and writes it.
class InPlaceTarget {
public:
    virtual ~InPlaceTarget() = default;
    // Opens it for writing without truncating it, and takes its lock: a
    // second export into the same file waits here, its signals free to end
    // it, until the first one's copy is whole. A file system without locks
    // is written unlocked.
    virtual bool Open(SystemError& error) = 0;
    // After Open: its size, and whether it is a regular file; one that is
    // not (a device, a pipe, made there meanwhile) is written as the bytes
    // come, with no size, room or end of its own.
    virtual std::uint64_t Size() const = 0;
    virtual bool Regular() const = 0;
    // False, with EFBIG, when a file-size limit forbids size bytes.
    virtual bool SizeAllowed(std::uint64_t size, SystemError& error) = 0;
    enum class Room { Reserved, CannotReserve, Failed };
    // Reserves the room of size bytes without changing the file's size or
    // bytes, so that a full disk or quota is told now.
    virtual Room Reserve(std::uint64_t size, SystemError& error) = 0;
    // Where it cannot reserve: writes into the holes below size the zeros
    // they read as, so that overwriting them needs no room.
    virtual bool FillHoles(std::uint64_t size, SystemError& error) = 0;
    virtual bool WriteAt(std::uint64_t at, const char* data, std::size_t n, SystemError& error) = 0;
    // Ends the file at size; also what gives back the room reserved past it.
    virtual bool EndAt(std::uint64_t size, SystemError& error) = 0;
    // The copy begins: the thread that copies runs no handler until it
    // ends (POSIX: its signals are held).
    virtual void BeginCopy() = 0;
    virtual void EndCopy() = 0;
    // On the disk, then closed (and its lock let go).
    virtual bool Flush(SystemError& error) = 0;
    virtual bool Close(SystemError& error) = 0;
};

class InPlaceOutput final : public OutputFile {
public:
    InPlaceOutput(std::unique_ptr<InPlaceTarget> target, std::u16string path)
        : target_(std::move(target)), held_(std::move(path)) {}

    bool Write(const char* data, std::size_t n, SystemError&) override {
        held_.Append(data, n);
        return true;
    }

    bool Close(SystemError& error) override;

    // Nothing of the file has been touched.
    void Abandon() override {}

    bool FailedInScratch(std::u16string& folder) const override {
        if (!scratchFailed_) return false;
        folder = held_.ScratchFolder();
        return true;
    }

private:
    bool Fits(std::uint64_t size, std::uint64_t old, SystemError& error);
    bool Copy(std::uint64_t from, std::uint64_t to, SystemError& error);

    const std::unique_ptr<InPlaceTarget> target_;
    HeldBytes held_;
    bool scratchFailed_ = false;
};

} // namespace velmora
