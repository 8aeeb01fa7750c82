#include "in_place_output.h"

#include <chrono>
#include <new>
#include <thread>

namespace velmora {

namespace {

// How often a bounded wait for another process's lock looks again.
constexpr std::chrono::milliseconds kLockLook{10};

// The copy under way, for the handlers and for this thread's signals. It
// does not begin when the process is ending: a handler has marked it and
// may end the process at any moment.
class CopyUnderWay {
public:
    explicit CopyUnderWay(InPlaceTarget& target) : target_(target) {
        target_.BeginCopy();
        begun_ = InPlaceCopies.Begin();
    }
    ~CopyUnderWay() {
        if (begun_) InPlaceCopies.End();
        target_.EndCopy();
    }
    CopyUnderWay(const CopyUnderWay&) = delete;
    CopyUnderWay& operator=(const CopyUnderWay&) = delete;

    bool Begun() const { return begun_; }

private:
    InPlaceTarget& target_;
    bool begun_ = false;
};

} // namespace

bool InPlaceOutput::Close(SystemError& error) {
    bool written = TakeLock(error) && target_->Look(error) && WriteWhole(error);
    // On the disk before the export is told written.
    if (written && !target_->Flush(error)) written = false;
    closed_ = true;
    SystemError closeError = 0;
    if (!target_->Close(closeError) && written) {
        error = closeError;
        written = false;
    }
    return written;
}

void InPlaceOutput::Abandon() {
    if (closed_) return;
    closed_ = true;
    SystemError ignored = 0;
    target_->Close(ignored);
}

void InPlaceOutput::Explain(OutputFailure& failure) const {
    if (lockKept_) {
        failure.stage = OutputStage::Locked;
        failure.holder = holder_;
        failure.waitedMs = OutputLockWait.boundMs;
    } else if (scratchFailed_) {
        failure.stage = OutputStage::Scratch;
        failure.scratchFolder = held_.ScratchFolder();
    } else if (roomTwice_) {
        failure.heldBeside = true;
        failure.scratchFolder = held_.ScratchFolder();
    }
}

// Another process's lock is told at once, and waited for as long as the
// export is to wait.
bool InPlaceOutput::TakeLock(SystemError& error) {
    const LockWait wait = OutputLockWait;
    std::chrono::steady_clock::time_point until;
    for (bool told = false;; std::this_thread::sleep_for(kLockLook)) {
        switch (target_->TryLock(error)) {
        case InPlaceTarget::Lock::Taken:
            return true;
        case InPlaceTarget::Lock::Failed:
            return false;
        case InPlaceTarget::Lock::Busy:
            break;
        }
        if (!told) {
            told = true;
            holder_ = target_->Holder();
            if (wait.told != nullptr) wait.told(holder_, wait.boundMs);
            if (wait.boundMs < 0) return target_->WaitForLock(error);
            until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait.boundMs);
        }
        if (std::chrono::steady_clock::now() >= until) {
            lockKept_ = true;
            error = 0;
            return false;
        }
    }
}

bool InPlaceOutput::WriteWhole(SystemError& error) {
    const std::uint64_t size = held_.Size();
    const std::uint64_t old = target_->Size();
    if (InPlaceTestSeams.copy != nullptr) InPlaceTestSeams.copy(false);
    // A signal or console event that comes from here on ends the process
    // once the copy is whole; one that came before keeps it from beginning.
    const CopyUnderWay copying(*target_);
    if (!copying.Begun()) {
        error = target_->Ending();
        return false;
    }
    if (InPlaceTestSeams.copy != nullptr) InPlaceTestSeams.copy(true);
    return Fits(size, old, error) && Copy(0, size < old ? size : old, error) &&
           (old <= size || target_->EndAt(size, error));
}

// Told before any byte of the file changes: the file-size limit, then the
// room, reserved; where the file system cannot reserve, the room is had
// another way that keeps the old bytes: the old file's holes are filled
// with the zeros they read as, and the new document's tail is written past
// the old end first, a failure cutting the file back to its old size. On
// success the bytes past `old` are the new document's already.
bool InPlaceOutput::Fits(std::uint64_t size, std::uint64_t old, SystemError& error) {
    if (!target_->SizeAllowed(size, error)) return false;
    SystemError ignored = 0;
    switch (Reserve(size, old, error)) {
    case InPlaceTarget::Room::Reserved:
        break;
    case InPlaceTarget::Room::CannotReserve:
        if (!target_->FillHoles(size < old ? size : old, error)) return false;
        break;
    case InPlaceTarget::Room::NoRoom:
    case InPlaceTarget::Room::Failed:
        target_->EndAt(old, ignored);
        return false;
    }
    if (size <= old || Copy(old, size, error)) return true;
    target_->EndAt(old, ignored);
    return false;
}

// A document that waits in a scratch file on OUTPUT's own file system holds
// the room it needs there once more: where there is no room for both, it
// waits in memory instead and its room goes back to OUTPUT's file system.
InPlaceTarget::Room InPlaceOutput::Reserve(std::uint64_t size, std::uint64_t old,
                                           SystemError& error) {
    const InPlaceTarget::Room room = target_->Reserve(size, error);
    if (room != InPlaceTarget::Room::NoRoom || !held_.InScratch() ||
        !target_->Shares(held_.ScratchFolder()))
        return room;
    const SystemError noRoom = error;
    SystemError ignored = 0;
    target_->EndAt(old, ignored);
    try {
        if (!held_.ToMemory(error)) {
            scratchFailed_ = true;
            return InPlaceTarget::Room::Failed;
        }
    } catch (const std::bad_alloc&) {
        roomTwice_ = true;
        error = noRoom;
        return InPlaceTarget::Room::NoRoom;
    }
    return target_->Reserve(size, error);
}

// Writes the held bytes from `from` to `to` at their place in the file.
bool InPlaceOutput::Copy(std::uint64_t from, std::uint64_t to, SystemError& error) {
    bool readFailed = false;
    std::uint64_t at = from;
    const bool copied = held_.CopyTo(
        from, to,
        [this, &at](const char* data, std::size_t n, SystemError& e) {
            if (!target_->WriteAt(at, data, n, e)) return false;
            at += n;
            return true;
        },
        error, readFailed);
    if (readFailed) scratchFailed_ = true;
    return copied;
}

} // namespace velmora
