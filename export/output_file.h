// The output file as the export sees it: created (or truncated), written,
// closed, with every failure reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmora {

// A system error code: errno on POSIX, GetLastError() on Windows. 0 = none.
using SystemError = unsigned long;

// Another process that holds a lock on OUTPUT, as far as it can be told:
// its process number (0: not known) and its program's name.
struct LockHolder {
    unsigned long process = 0;
    std::u16string program = {};
};

// Where writing a document failed, and the system's reason. Scratch: text
// that waited in a scratch file (in scratchFolder) could not be read back,
// which is no fault of the output file. Locked: another process (holder)
// kept its lock on OUTPUT longer than the export was to wait.
enum class OutputStage { None, Create, Write, Close, Memory, Scratch, Locked };
struct OutputFailure {
    OutputStage stage = OutputStage::None;
    SystemError error = 0;
    std::u16string scratchFolder = {};
    // Locked: who, and how long the export waited, in milliseconds.
    LockHolder holder = {};
    long long waitedMs = 0;
    // Close found no room for a document written in place that waited on
    // OUTPUT's own file system (in scratchFolder) and could not wait in
    // memory instead.
    bool heldBeside = false;
};

class OutputFile {
public:
    virtual ~OutputFile() = default;
    // True when all n bytes were written. A file that holds the document
    // until Close may throw std::bad_alloc.
    virtual bool Write(const char* data, std::size_t n, SystemError& error) = 0;
    // The whole document has been written: true when the file was closed
    // with everything in it, and put in its place where it takes one.
    // Called once, or Abandon instead.
    virtual bool Close(SystemError& error) = 0;
    // The document will not be whole (a write failed, or text it needed was
    // lost): the file is let go unfinished. One that takes OUTPUT's place,
    // or is written into OUTPUT only once whole, leaves OUTPUT as it was;
    // one written as the bytes come keeps what reached it. Each kind says
    // which it is. Called instead of Close; a file destroyed with neither
    // (memory ran out) is abandoned too.
    virtual void Abandon() = 0;
    // After Close failed: what the file knows of why, beyond the stage and
    // the error (the scratch file that could not be read back, the lock
    // another process kept, the room the document took twice).
    virtual void Explain(OutputFailure& failure) const { (void)failure; }
};

// Creates path, or truncates it when it exists, and writes it as the bytes
// come. Null when it cannot be created; the file is then unchanged and
// error says why.
using OutputFileOpener = std::unique_ptr<OutputFile> (*)(std::u16string_view path,
                                                         SystemError& error);

std::unique_ptr<OutputFile> OpenSystemOutputFile(std::u16string_view path, SystemError& error);

// Writes a new file beside path and puts it in path's place only when every
// byte is written and closed, so that a failure leaves an existing file as
// it was and no part-written file behind. Until then the new file is open
// to its writer alone: on POSIX its mode is 0600; on Windows a file that
// replaces another has a DACL for the user alone, and one for a new name
// has from the start the permissions a file made there gets, and shares
// itself with no one while it is open. Just before it takes the old file's
// place it gets the old file's owner, group, mode and extended attributes
// (on Windows, its DACL), or a new file's mode. Through a link the file the
// link leads to is replaced, or made, and the link kept.
//
// A file that may not be written in place is refused as
// OpenSystemOutputFile refuses it, at the open and again just before the
// replacement. Some files are written in place instead, and only once the
// whole document is held: a file with other names (hard links), which all
// keep pointing at it, a file in a folder where no new file may be made,
// and another user's file in a sticky folder, which only its owner may
// replace. Such a file holds its old bytes until the document is known to
// fit (the room for it reserved, the file-size limit checked) and then the
// whole new document: the copy is made under a lock that another export
// into the same file waits for, and a signal or console event that comes
// meanwhile ends the process only once the copy is whole. What cannot be
// foreseen (the power cut, SIGKILL, an I/O error in the middle of the
// copy) can still leave it part-written. The file written in place is the
// one chosen at the open: it is kept open from then on, so a name changed
// meanwhile (a link planted there) leads nowhere else.
//
// What is not a regular file (a device, a terminal, a pipe, a socket) is
// opened and written as the bytes come, never replaced; so is one of the
// process's own descriptors that the caller handed over, named as
// /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N: that very
// descriptor, at its position and in its mode (appending, say), as OUTPUT
// - writes standard output. On Windows CON, NUL and named pipes
// (\\.\pipe\NAME) are written as the bytes come.
std::unique_ptr<OutputFile> OpenReplacingOutputFile(std::u16string_view path, SystemError& error);

// The descriptor the caller handed over that path names (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N, or a link to one of them), -1 when it names
// none; only descriptors the process was started with count (those that
// stay open across exec), never one the process opened itself. Always -1
// on Windows.
int HandedDescriptor(std::u16string_view path);

// How an OUTPUT written in place waits for another process's lock on it:
// at most boundMs milliseconds (negative: as long as it takes), and told
// at once, when the wait begins, to told (from the thread that writes;
// null: no one is told). Set before the export; the process has one.
struct LockWait {
    long long boundMs = -1;
    void (*told)(const LockHolder& holder, long long boundMs) = nullptr;
};
inline LockWait OutputLockWait;

// What a handler that ends the process does for the output first: waits
// for an in-place copy under way to end, then removes the new file of a
// replacing write under way (one per process: a second one open at the
// same time is not covered), so that nothing part-written is left behind.
// Safe to call from a signal handler (it reads fixed state and calls
// nanosleep and unlink, or Sleep and DeleteFileW), at any time, from any
// thread; while the new file is being made it waits for its name (the
// thread making it, like the one copying, holds its signals meanwhile).
void SettlePendingOutput();

// A file for bytes that must wait before they are written: no name that
// anyone can open leads to it (on Windows its name is in the user's own
// temporary folder and no one else may open it), only its owner may read
// it, and it goes when it is closed or the process ends, however it ends
// (on Windows, short of a power cut).
class ScratchFile {
public:
    virtual ~ScratchFile() = default;
    // Writes all n bytes at at, or fails; the file grows as needed.
    virtual bool Write(std::uint64_t at, const char* data, std::size_t n, SystemError& error) = 0;
    // Reads n bytes from at, also while another thread writes elsewhere.
    virtual bool Read(std::uint64_t at, char* data, std::size_t n, SystemError& error) = 0;
    // Gives the room of the whole blocks in [at, at + n) back to the file
    // system, which then reads them as zeros; false where it cannot.
    virtual bool GiveBack(std::uint64_t at, std::uint64_t n) = 0;
    // Ends the file at size, giving back the room of all that lay beyond.
    virtual bool Cut(std::uint64_t size) = 0;
};

// Where a scratch file is made, for an output file at outputPath.
enum class ScratchPlace {
    // Beside it where one may be (the disk that will hold the document
    // anyway), else in the temporary folder ($TMPDIR, or /tmp).
    NearOutput,
    // On a file system other than its own where the temporary folder is
    // one, so that the document is not held twice where it is to be
    // written; else beside it, else in the temporary folder.
    AwayFromOutput,
};

// On Windows both places are the user's temporary folder: a file beside
// OUTPUT would show its name to everyone who may list the folder. Null
// when none can be made; folder says where it was made.
std::unique_ptr<ScratchFile> OpenScratchFile(std::u16string_view outputPath, ScratchPlace place,
                                             std::u16string& folder, SystemError& error);

// The process's standard output; the path is not used.
std::unique_ptr<OutputFile> OpenStandardOutput(std::u16string_view path, SystemError& error);

// The system's own words for an error code, as UTF-8.
std::string SystemErrorText(SystemError error);

} // namespace velmora
