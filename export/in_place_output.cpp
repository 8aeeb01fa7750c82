#include "in_place_output.h"

namespace velmora {

namespace {

// The copy under way, for the handlers and for this thread's signals.
class CopyUnderWay {
public:
    explicit CopyUnderWay(InPlaceTarget& target) : target_(target) {
        target_.BeginCopy();
        InPlaceCopies.Begin();
    }
    ~CopyUnderWay() {
        InPlaceCopies.End();
        target_.EndCopy();
    }
    CopyUnderWay(const CopyUnderWay&) = delete;
    CopyUnderWay& operator=(const CopyUnderWay&) = delete;

private:
    InPlaceTarget& target_;
};

} // namespace

bool InPlaceOutput::Close(SystemError& error) {
    if (!target_->Open(error)) return false;
    const bool regular = target_->Regular();
    const std::uint64_t size = held_.Size();
    const std::uint64_t old = regular ? target_->Size() : size;
    bool written;
    {
        // A signal or console event that comes from here on ends the
        // process once the copy is whole.
        const CopyUnderWay copying(*target_);
        written = (!regular || Fits(size, old, error)) && Copy(0, size < old ? size : old, error) &&
                  (old <= size || target_->EndAt(size, error));
    }
    // On the disk before the export is told written.
    if (written && !target_->Flush(error)) written = false;
    SystemError closeError = 0;
    if (!target_->Close(closeError) && written) {
        error = closeError;
        written = false;
    }
    return written;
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
    switch (target_->Reserve(size, error)) {
    case InPlaceTarget::Room::Reserved:
        break;
    case InPlaceTarget::Room::CannotReserve:
        if (!target_->FillHoles(size < old ? size : old, error)) return false;
        break;
    case InPlaceTarget::Room::Failed:
        target_->EndAt(old, ignored);
        return false;
    }
    if (size <= old || Copy(old, size, error)) return true;
    target_->EndAt(old, ignored);
    return false;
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
