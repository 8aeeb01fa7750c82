/*
 * Turns pieces filled by several threads at once into one ordered output, with the shared state
 * under a single mutex. Sealing moves text into a piece's queue and sets a mark to look again; the
 * drain then works from a stack of frames, going down into a handed piece when the bytes written
 * reach its hole and back up once that piece is done. Text away from the frontier goes to the
 * scratch file when the budget is passed. Start comes before any text, and Complete after the last
 * Finish. The failure mark ends both the drain and the waits of sealing threads.
 */
#include "streamed_document.h"

#include "member_text.h"

#include <new>
#include <system_error>

namespace velmora {

namespace {

// Empty chunk buffers kept for reuse.
constexpr std::size_t kSpareChunks = 64;

} // namespace

StreamedDocument::~StreamedDocument() {
    {
        MutexLock lock(mutex_);
        // Set before Stop, which would otherwise have the remaining text written first:
        // DrainLocked checks this mark ahead of each step.
        failed_ = true;
    }
    Stop();
}

void StreamedDocument::Start(bool ownThread) {
    if (!ownThread) {
        MutexLock lock(mutex_);
        inline_ = true;
        return;
    }
    try {
        writing_ = std::thread([this] {
            try {
                MutexLock lock(mutex_);
                for (;;) {
                    while (!again_ && !stopping_) wake_.Wait(mutex_);
                    // The mark is tested before leaving, so text announced together with the stop
                    // still gets its pass.
                    if (!again_) break;
                    // Cleared before the drain, not after: the drain lets the lock go while it
                    // writes, and a mark set meanwhile must bring another pass.
                    again_ = false;
                    DrainLocked();
                }
            } catch (const std::bad_alloc&) {
                // Unwinding has released the lock taken in the try block, so it is taken afresh.
                // The notice frees threads waiting in Seal, which nobody would write for any more.
                MutexLock lock(mutex_);
                outOfMemory_ = failed_ = true;
                room_.NotifyAll();
            }
        });
    } catch (const std::system_error&) {
        MutexLock lock(mutex_);
        inline_ = true;
    }
}

void StreamedDocument::SpillInOwnThread() {
    try {
        spilling_ = std::thread([this] {
            try {
                MutexLock lock(mutex_);
                while (!stopping_) {
                    if (held_ > heldInMemory_) SpillLocked();
                    // What cannot go there waits in memory, as below.
                    unspilled_ = 0;
                    room_.NotifyAll();
                    spill_.Wait(mutex_);
                }
            } catch (const std::bad_alloc&) {
                MutexLock lock(mutex_);
                outOfMemory_ = failed_ = true;
                room_.NotifyAll();
            }
        });
    } catch (const std::system_error&) {
        return; // the text that waits stays in memory
    }
    MutexLock lock(mutex_);
    spillsElsewhere_ = true;
}

void StreamedDocument::SpillLocked() {
    // Stops as soon as the budget is met: with 100 bytes held, a budget of 70 and chunks of 20,
    // two chunks move and 60 bytes stay.
    for (auto it = pieces_.rbegin(); it != pieces_.rend() && held_ > heldInMemory_; ++it) {
        Piece* p = it->get();
        if (p == nullptr || AtFrontier(*p)) continue;
        for (Piece::Chunk& chunk : p->chunks) {
            if (held_ <= heldInMemory_) break;
            if (chunk.inScratch || !ToScratch(chunk.text, chunk)) continue;
            held_ -= chunk.size;
            // Swapping with a temporary gives the buffer's memory back; clear() would keep its
            // capacity.
            std::string().swap(chunk.text);
        }
    }
}

Piece* StreamedDocument::NewPiece() {
    MutexLock lock(mutex_);
    pieces_.push_back(std::make_unique<Piece>());
    Piece* piece = pieces_.back().get();
    piece->number = made_++;
    if (piece->number == 0) frontier_.push_back(Frame{piece, false});
    return piece;
}

void StreamedDocument::Seal(Piece& piece, std::string& text) {
    // Remembered here because SealLocked empties text; the comma goes back in as the start of the
    // next chunk.
    const bool comma = !text.empty() && text.back() == kMemberSeparator;
    {
        MutexLock lock(mutex_);
        SealLocked(piece, text, comma);
        Wake();
        // The frontier is tested again after each wake, since it may move into a hole of this
        // piece, and the wait would then depend on another thread's text.
        while (piece.sealed - piece.written > heldInMemory_ && !failed_ && AtFrontier(piece))
            room_.Wait(mutex_);
        while (unspilled_ > heldInMemory_ && !failed_ && !stopping_) room_.Wait(mutex_);
    }
    if (comma) text.push_back(kMemberSeparator);
}

void StreamedDocument::Holes(Piece& piece, std::string& text, const std::vector<Piece*>& handed) {
    MutexLock lock(mutex_);
    SealLocked(piece, text, false);
    // Holes of one call share a position: two handed on at 300 both stand at 300, and the second
    // is entered when the first is done, as written is still 300.
    for (Piece* h : handed) piece.holes.push_back(Piece::Hole{piece.sealed, h});
    Wake();
}

void StreamedDocument::Note(Piece& piece, std::uint64_t at, Name path, SystemError error) {
    MutexLock lock(mutex_);
    ++piece.unlisted;
    if (piece.notesKept < keep_) {
        ++piece.notesKept;
        piece.notes.push_back(Piece::Note{at, UnlistedFolder{std::move(path), error}});
    }
}

void StreamedDocument::Finish(Piece& piece, std::string& text) {
    MutexLock lock(mutex_);
    SealLocked(piece, text, false);
    piece.done = true;
    Wake();
}

DocumentEnd StreamedDocument::Complete() {
    Stop();
    MutexLock lock(mutex_);
    // Everything in it has been written: its room goes back now, not when
    // the output file is closed (an OUTPUT written in place needs it then).
    scratch_.Close();
    DocumentEnd end;
    end.whole = frontier_.empty();
    end.failed = failed_;
    end.outOfMemory = outOfMemory_;
    end.readBack = readBackFailure_;
    end.unlistedCount = unlistedCount_;
    end.unlisted = std::move(unlisted_);
    // A document with a part missing is never finished, whatever the
    // reason: the output file is abandoned.
    if (!end.whole && !end.failed) writer_.Fail(OutputFailure{OutputStage::Write, 0});
    return end;
}

void StreamedDocument::SealLocked(Piece& piece, std::string& text, bool keepComma) {
    // Cannot wrap below zero: keepComma is passed as true only when text ends in a comma.
    const std::size_t n = text.size() - (keepComma ? 1 : 0);
    if (n == 0) {
        text.clear();
        return;
    }
    Piece::Chunk chunk;
    chunk.size = n;
    text.resize(n);
    const bool over = held_ + n > heldInMemory_ && !AtFrontier(piece);
    if (over && !spillsElsewhere_ && ToScratch(text, chunk)) {
        text.clear();
    } else {
        if (over && spillsElsewhere_) {
            unspilled_ += n;
            spill_.NotifyOne();
        }
        chunk.text.swap(text);
        held_ += n;
        if (!spare_.empty()) {
            // The swap above left text without its buffer; a spare one usually spares the reserve
            // below an allocation.
            text.swap(spare_.back());
            spare_.pop_back();
        }
    }
    text.clear();
    text.reserve(kChunk + kChunkSlack);
    piece.sealed += n;
    piece.chunks.push_back(std::move(chunk));
}

bool StreamedDocument::AtFrontier(const Piece& piece) const {
    return !frontier_.empty() && frontier_.back().piece == &piece;
}

bool StreamedDocument::ToScratch(const std::string& text, Piece::Chunk& chunk) {
    if (!scratch_.Put(text.data(), text.size(), chunk.at)) return false;
    chunk.inScratch = true;
    return true;
}

void StreamedDocument::Wake() {
    again_ = true;
    if (!inline_) {
        wake_.NotifyOne();
        return;
    }
    // One thread writes at a time; another that comes meanwhile leaves
    // it the mark to look again.
    if (drainingInline_) return;
    drainingInline_ = true;
    while (again_) {
        again_ = false;
        DrainLocked();
    }
    drainingInline_ = false;
}

void StreamedDocument::Stop() {
    MutexLock lock(mutex_);
    if (inline_) {
        Wake();
    } else if (writing_.joinable()) {
        again_ = true;
        wake_.NotifyOne();
    }
    stopping_ = true;
    spill_.NotifyOne();
    // The threads need the lock to see the stop and end, so joining while holding it would never
    // return.
    lock.Unlock();
    if (spilling_.joinable()) spilling_.join();
    if (writing_.joinable()) writing_.join();
}

void StreamedDocument::DrainLocked() {
    while (!frontier_.empty() && !failed_) {
        Frame& f = frontier_.back();
        Piece& p = *f.piece;
        // The folders that could not be listed, up to what is written.
        while (!p.notes.empty() && p.notes.front().at <= p.written) {
            if (unlisted_.size() < keep_) unlisted_.push_back(std::move(p.notes.front().folder));
            p.notes.pop_front();
        }
        if (!p.holes.empty() && p.holes.front().at == p.written) {
            Piece* into = p.holes.front().piece;
            p.holes.pop_front();
            // This may move the stack's storage and leave f dangling, hence the fresh start of the
            // loop.
            frontier_.push_back(Frame{into, true});
            continue;
        }
        if (!p.chunks.empty()) {
            Piece::Chunk chunk = std::move(p.chunks.front());
            p.chunks.pop_front();
            // Decided at the first chunk, so a handed piece that stays empty adds no comma: A,
            // then an empty piece, then B gives A,B.
            const bool comma = f.handed && !p.started;
            p.started = true;
            if (!chunk.inScratch) held_ -= chunk.size;
            mutex_.Unlock();
            bool out;
            try {
                out = Write(chunk, comma);
            } catch (...) {
                // The caller holds the lock again on the way out.
                mutex_.Lock();
                throw;
            }
            mutex_.Lock();
            // Freed only after the write, or a spill made while the lock was let go could
            // overwrite bytes still to be read.
            if (chunk.inScratch) scratch_.Free(chunk.at, chunk.size);
            p.written += chunk.size;
            if (!chunk.inScratch && spare_.size() < kSpareChunks) {
                chunk.text.clear();
                spare_.push_back(std::move(chunk.text));
            }
            if (!out) failed_ = true;
            room_.NotifyAll();
            continue;
        }
        if (!p.done) break; // its thread is still at it
        unlistedCount_ += p.unlisted;
        for (Piece::Note& n : p.notes)
            if (unlisted_.size() < keep_) unlisted_.push_back(std::move(n.folder));
        frontier_.pop_back();
        Release(p);
    }
}

bool StreamedDocument::Write(Piece::Chunk& chunk, bool comma) {
    if (comma && !writer_.Put(std::string_view(&kMemberSeparator, 1))) return false;
    if (!chunk.inScratch) return writer_.Put(chunk.text);
    if (readBack_.size() < chunk.size) readBack_.resize(chunk.size);
    SystemError error = 0;
    if (!scratch_.Get(chunk.at, readBack_.data(), chunk.size, error)) {
        // The scratch file's failure, not OUTPUT's; the file is abandoned.
        readBackFailure_ = OutputFailure{OutputStage::Scratch, error, scratch_.Folder()};
        writer_.Fail(readBackFailure_);
        return false;
    }
    return writer_.Put(std::string_view(readBack_.data(), chunk.size));
}

void StreamedDocument::Release(const Piece& p) {
    // Numbers never change while the front of the deque is dropped: with 3 dropped, piece 5 is at
    // index 2. A piece released behind a live one leaves a null entry, which SpillLocked skips.
    pieces_[p.number - dropped_].reset();
    for (; !pieces_.empty() && !pieces_.front(); ++dropped_) pieces_.pop_front();
}

} // namespace velmora
