// The companion's document, written in document order while the tree is
// walked: each thread writes the members it walks into a piece of its own,
// a part handed to another thread is a hole in its giver's piece, and one
// writing thread follows the frontier (the earliest place not yet written)
// through the pieces and their holes, writing each chunk of text as soon
// as the frontier reaches it. Text that waits behind the frontier is held
// in memory up to a budget, and beyond it in a scratch file.
#pragma once

#include "buffered_writer.h"
#include "folder_reader.h"
#include "locks.h"
#include "output_file.h"
#include "scratch_space.h"
#include "tree_result.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora {

// A piece's text goes to the document in chunks of about this size: large
// enough that handing one over costs nothing to speak of, small enough
// that a piece at the frontier streams.
inline constexpr std::size_t kChunk = 16 * 1024;
// Room left in a chunk's buffer past kChunk for the member that fills it.
inline constexpr std::size_t kChunkSlack = 2 * 1024;
// A chunk shorter than a block of the file system waits in memory: in the
// scratch file it would keep a block of its own, or one it shares with
// others, from being given back.
inline constexpr std::size_t kScratchLeast = 4096;

// Part of the document: the members that one thread wrote for one stretch
// of the walk, the places where stretches handed on go, and the folders in
// it that could not be listed. Its text comes in chunks, sealed by the
// thread that writes it and taken by the writer.
struct Piece {
    struct Chunk {
        std::string text;     // empty once it waits in the scratch file
        std::uint64_t at = 0; // there
        std::size_t size = 0;
        bool inScratch = false;
    };
    struct Hole {
        std::uint64_t at;
        Piece* piece;
    };
    struct Note {
        std::uint64_t at;
        UnlistedFolder folder;
    };
    // Under the document's lock:
    std::deque<Chunk> chunks;  // sealed, not yet written
    std::uint64_t sealed = 0;  // bytes sealed so far
    std::deque<Hole> holes;    // in order of position
    std::deque<Note> notes;    // the first ones, in order of position
    std::size_t notesKept = 0; // all it ever kept
    unsigned long long unlisted = 0;
    bool done = false;
    std::size_t number = 0; // in the order made
    // The writer's:
    std::uint64_t written = 0;
    bool started = false; // its first byte is out
};

// What the document knows once the walk is over.
struct DocumentEnd {
    bool whole = false;       // every piece was written out
    bool failed = false;      // the output failed, or its text could not be read back
    bool outOfMemory = false; // the writing ran out of memory
    // Why text held in the scratch file could not be read back, if it could not.
    OutputFailure readBack;
    // The folders that could not be listed: how many, and the first ones
    // (as many as were to be kept), in document order.
    unsigned long long unlistedCount = 0;
    std::vector<UnlistedFolder> unlisted;
};

class StreamedDocument {
public:
    // keep: how many of the folders that could not be listed are told by
    // name. heldInMemory: how much text that waits behind the frontier is
    // held in memory at most; scratchNear: the output, near which the
    // scratch file for the rest is made.
    StreamedDocument(BufferedWriter& writer, std::size_t keep, std::size_t heldInMemory,
                     std::u16string_view scratchNear)
        : writer_(writer), keep_(keep), heldInMemory_(heldInMemory),
          scratch_(std::u16string(scratchNear), ScratchPlace::NearOutput, kScratchLeast) {}
    // Given up (the walk ran out of memory): the writing thread stops at
    // once.
    ~StreamedDocument();
    StreamedDocument(const StreamedDocument&) = delete;
    StreamedDocument& operator=(const StreamedDocument&) = delete;

    // The thread that writes: it follows the frontier whenever text comes,
    // so that no walking thread waits on the output (a pipe read slowly)
    // while there is room to hold what it sealed. Without a thread to be
    // had, or without ownThread (one thread walks: its text is always at
    // the frontier, and a second thread would only cost it), the threads
    // that seal text write it.
    void Start(bool ownThread);
    // Text beyond the budget goes to the scratch file from a thread of the
    // document's own, not from the thread that seals it: the walking
    // threads have descriptor tables of their own, which hold neither the
    // scratch file nor room to spare for it. Called after Start, before
    // the walk's threads begin.
    void SpillInOwnThread();

    // The first piece made is the document's own, where the writer begins.
    Piece* NewPiece();

    // Hands the text over, but for a comma at its end, which the folder's
    // end may take away again. text keeps its buffer's size. The thread at
    // the frontier waits while more than the budget of its text waits: what
    // it seals cannot go to the scratch file, and the output is behind.
    void Seal(Piece& piece, std::string& text);

    // The pieces handed on from a folder take their places where its own
    // members end (text has no comma at its end), in document order.
    void Holes(Piece& piece, std::string& text, const std::vector<Piece*>& handed);

    void Note(Piece& piece, std::uint64_t at, Name path, SystemError error);

    // The piece has all its text.
    void Finish(Piece& piece, std::string& text);

    // The output failed: the walk has nothing left to do. Read by the
    // walking threads at every folder, without the lock: it is set once,
    // under it, and a thread that reads it a moment late walks one folder
    // more, whose text is never written.
    bool Failed() const { return failed_.load(std::memory_order_relaxed); }

    // After the walk: writes what is left, lets the writing thread go and
    // tells how the document ended.
    DocumentEnd Complete();

private:
    struct Frame {
        Piece* piece;
        bool handed; // stands in a hole: a comma comes before its first byte
    };

    void SealLocked(Piece& piece, std::string& text, bool keepComma) REQUIRES(mutex_);

    bool AtFrontier(const Piece& piece) const REQUIRES(mutex_);

    // A scratch file that cannot be made or grow leaves the text in
    // memory: more memory, but the document whole.
    bool ToScratch(const std::string& text, Piece::Chunk& chunk) REQUIRES(mutex_);

    void Wake() REQUIRES(mutex_);

    // Writes what is left, once the walk is over (or given up), and ends
    // the writing thread.
    void Stop() EXCLUDES(mutex_);

    // Follows the frontier as far as the text is there, writing with the
    // lock let go.
    void DrainLocked() REQUIRES(mutex_);

    // With the lock let go, by the one thread that follows the frontier.
    bool Write(Piece::Chunk& chunk, bool comma) EXCLUDES(mutex_);

    void Release(const Piece& p) REQUIRES(mutex_);

    // Moves text that waits in memory beyond the budget to the scratch
    // file, from the pieces farthest from the frontier (written last).
    void SpillLocked() REQUIRES(mutex_);

    BufferedWriter& writer_;
    const std::size_t keep_;
    const std::size_t heldInMemory_;
    // Chunks that wait there are freed once written out, so that it holds
    // no more than the text not yet written.
    ScratchSpace scratch_;

    Mutex mutex_;
    std::deque<std::unique_ptr<Piece>> pieces_ GUARDED_BY(mutex_); // written ones freed
    std::size_t made_ GUARDED_BY(mutex_) = 0;                      // pieces made
    std::size_t dropped_ GUARDED_BY(mutex_) = 0;     // freed from the front of pieces_
    std::vector<Frame> frontier_ GUARDED_BY(mutex_); // the path of holes to the frontier
    std::size_t held_ GUARDED_BY(mutex_) = 0;        // chunk bytes in memory, not written
    std::vector<std::string> spare_ GUARDED_BY(mutex_);
    std::atomic<bool> failed_{false}; // written under the lock

    std::thread writing_;  // started and joined by the thread that owns the document
    std::thread spilling_; // the same (SpillInOwnThread)
    bool spillsElsewhere_ GUARDED_BY(mutex_) = false;
    // Bytes sealed beyond the budget since the spilling thread's last pass:
    // past as much again, a sealing thread waits for that pass, so that
    // what waits in memory stays bounded however seldom it runs.
    std::size_t unspilled_ GUARDED_BY(mutex_) = 0;
    CondVar spill_; // text waits in memory beyond the budget
    CondVar wake_;  // text came for the writing thread
    CondVar room_;  // memory was given back
    bool again_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;
    bool inline_ GUARDED_BY(mutex_) = false; // no writing thread: the sealing threads write
    bool drainingInline_ GUARDED_BY(mutex_) = false;
    std::atomic<bool> outOfMemory_{false}; // written under the lock
    // The thread's that follows the frontier, written with the lock let go.
    std::string readBack_;
    OutputFailure readBackFailure_;
    // What the document tells at its end (Complete), gathered as the
    // frontier passes.
    unsigned long long unlistedCount_ GUARDED_BY(mutex_) = 0;
    std::vector<UnlistedFolder> unlisted_ GUARDED_BY(mutex_);
};

} // namespace velmora
