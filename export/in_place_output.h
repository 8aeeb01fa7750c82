// An OUTPUT written in place, for both backends: the file chosen at the
// open is kept open, the document is held until Close, and Close changes
// nothing of the file until the new document is known to fit, then writes
// all of it. The order of its steps is the one policy; each backend says
// how its system takes each step.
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

// The tests' seams, null in the program: copy is called as a copy is about
// to begin (begun false) and once it has begun (true), on the thread that
// copies; settleWaits by a handler each time it finds a copy under way.
struct InPlaceSeams {
    void (*copy)(bool begun) = nullptr;
    void (*settleWaits)() = nullptr;
};
inline InPlaceSeams InPlaceTestSeams;

// What a handler that ends the process does about the copies: none begins
// from now on, and one under way is waited for, with pause() between looks.
// Safe in a signal handler: it reads fixed state and calls pause.
inline void SettleInPlaceCopies(void (*pause)()) {
    InPlaceCopies.MarkEnding();
    while (InPlaceCopies.Any()) {
        if (InPlaceTestSeams.settleWaits != nullptr) InPlaceTestSeams.settleWaits();
        pause();
    }
}

// The existing file, open since the export chose it, as one backend locks
// and writes it.
class InPlaceTarget {
public:
    virtual ~InPlaceTarget() = default;
    // The file's lock, without waiting: Busy while another process holds
    // it. A file system without locks is written unlocked (Taken).
    enum class Lock { Taken, Busy, Failed };
    virtual Lock TryLock(SystemError& error) = 0;
    // Waits for the lock as long as it takes, the process's signals free to
    // end it.
    virtual bool WaitForLock(SystemError& error) = 0;
    // Who holds the lock, as far as the system tells.
    virtual LockHolder Holder() const = 0;
    // Once locked: the file's size now.
    virtual bool Look(SystemError& error) = 0;
    virtual std::uint64_t Size() const = 0;
    // Whether folder is on the file's own file system.
    virtual bool Shares(const std::u16string& folder) const = 0;
    // False, with EFBIG, when a file-size limit forbids size bytes.
    virtual bool SizeAllowed(std::uint64_t size, SystemError& error) = 0;
    enum class Room { Reserved, CannotReserve, NoRoom, Failed };
    // Reserves the room of size bytes without changing the file's size or
    // bytes, so that a full disk or quota is told now (NoRoom).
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
    // The error of a copy that did not begin because the process is ending.
    virtual SystemError Ending() const = 0;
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

    // Nothing of the file has been touched: it is let go as it was.
    void Abandon() override;

    void Explain(OutputFailure& failure) const override;

private:
    bool TakeLock(SystemError& error);
    bool WriteWhole(SystemError& error);
    bool Fits(std::uint64_t size, std::uint64_t old, SystemError& error);
    InPlaceTarget::Room Reserve(std::uint64_t size, std::uint64_t old, SystemError& error);
    bool Copy(std::uint64_t from, std::uint64_t to, SystemError& error);

    const std::unique_ptr<InPlaceTarget> target_;
    HeldBytes held_;
    bool closed_ = false;
    bool scratchFailed_ = false;
    bool lockKept_ = false; // another process kept its lock past the bound
    LockHolder holder_;
    bool roomTwice_ = false; // no room, the document held on OUTPUT's file system
};

} // namespace velmora
