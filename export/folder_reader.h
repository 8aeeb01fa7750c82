// What a walk of a whole tree needs of the system: the subfolders of one
// folder, read whole when it is opened, and the folders below it opened
// relative to it. One reader serves one thread; the levels it fills belong
// to the walk that holds them.
#pragma once

#include "ignore_files.h"
#include "output_file.h"
#include "unique_handle.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Names as the system gives them: bytes on POSIX, UTF-16 on Windows.
#ifdef _WIN32
using NameUnit = char16_t;
#else
using NameUnit = char;
#endif
using Name = std::basic_string<NameUnit>;
using NameView = std::basic_string_view<NameUnit>;

// Which folder a folder is: device and file number (on Windows the volume's
// serial number and the file index). Two paths with the same identity lead
// to the same folder.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const FolderIdentity&) const = default;
};

// One subfolder in its parent's listing.
struct Subfolder {
    std::uint32_t nameAt = 0; // in FolderLevel::names, NUL-terminated there
    std::uint32_t nameLength = 0;
    // Reached through a link (or a reparse point): only such a folder can
    // lead back to one of its own ancestors.
    bool throughLink = false;
    bool identityKnown = false; // identity below is the folder's (a link's target's)
    // Written {} and never opened: a link that leads out of the walker's
    // own entries in /proc, into what the walk itself holds open.
    bool leftEmpty = false;
    // Its number in the listing is that of the walker's own /proc entry;
    // whether it is that entry is looked at when it is opened.
    bool maybeOwnProcess = false;
    FolderIdentity identity;
};

// An open folder's descriptor on POSIX, closed when its owner goes (the
// reader closes it earlier, as its budget asks). Unused on Windows.
struct DescriptorTraits {
    static int None() noexcept { return -1; }
    static void Close(int fd) noexcept;
};
using FolderHandle = UniqueHandle<int, DescriptorTraits>;

// One open folder of a walk.
struct FolderLevel {
    Name names;                        // the subfolders' names, each NUL-terminated
    std::vector<Subfolder> subfolders; // in listing order, or sorted
    std::size_t next = 0;              // the subfolder to walk next
    std::size_t end = 0;               // walked up to here (less once the rest was handed on)

    // Its own name in its parent (empty for a folder opened by path).
    Name name;
    // Opened by path or handed over from another walk: no level above it
    // belongs to this walk, so it is never closed to make room (only when
    // descriptors run out, and then it is opened again by reopenPath).
    bool anchor = false;
    Name reopenPath; // an anchor's path (POSIX)
    bool throughLink = false;
    // The walker's own entry in /proc, or a folder below it: what it holds
    // changes as the walk opens folders and starts threads.
    bool ownProcess = false;
    // Its file system keeps a folder's link count at two plus its
    // subfolders (POSIX): a subfolder on the same device whose count is two
    // has none (ReaderSettings::trustLinkCounts).
    bool countsSubfolders = false;
    bool identityKnown = false;
    FolderIdentity identity;
    // An error that ended the reading of its entries early (0: none).
    SystemError readError = 0;
    // What it holds of git's ignore files, when the walk honours them.
    IgnoreFiles ignoreFiles;

    // What the system needs to open the subfolders: the open folder on
    // POSIX (none once closed to make room), the full path on Windows.
    FolderHandle fd;
    std::u16string systemPath;

    NameView NameOf(const Subfolder& s) const {
        return NameView(names.data() + s.nameAt, s.nameLength);
    }
    const NameUnit* CNameOf(const Subfolder& s) const { return names.data() + s.nameAt; }
    void AddName(NameView n, Subfolder& s) {
        s.nameAt = static_cast<std::uint32_t>(names.size());
        s.nameLength = static_cast<std::uint32_t>(n.size());
        names.append(n);
        names.push_back(NameUnit{});
    }
    // Becomes an anchor holding from's subfolders [first, from.end), with
    // its name and identity; the system's part (fd, systemPath) is the
    // reader's to fill.
    void HoldRestOf(const FolderLevel& from, std::size_t first) {
        Clear();
        anchor = true;
        name = from.name;
        throughLink = from.throughLink;
        ownProcess = from.ownProcess;
        countsSubfolders = from.countsSubfolders;
        identityKnown = from.identityKnown;
        identity = from.identity;
        for (std::size_t i = first; i < from.end; ++i) {
            Subfolder s = from.subfolders[i];
            AddName(from.NameOf(s), s);
            subfolders.push_back(s);
        }
        end = subfolders.size();
    }
    void Clear() {
        names.clear();
        subfolders.clear();
        next = end = 0;
        name.clear();
        reopenPath.clear();
        anchor = throughLink = ownProcess = countsSubfolders = identityKnown = false;
        readError = 0;
        ignoreFiles.Clear();
        fd.Reset();
        systemPath.clear();
    }
};

// How a walk reads folders; the same for every reader of one walk.
struct ReaderSettings {
    bool followLinks = true; // links to folders count as folders
    bool sort = false;       // subfolders in code-unit order of their names
    // Every folder that may lie on another device or volume than its parent
    // has its identity looked up when it is opened.
    bool oneFileSystem = false;
    // The most folders a reader may hold open at once (POSIX), the folder
    // a subfolder is opened from included.
    std::size_t openBudget = 64;
    // With links not followed: a folder that its file system says has no
    // subfolders is not opened (POSIX; see HasNoSubfolders).
    bool trustLinkCounts = false;
    // The reader's thread walks in a descriptor table of its own where the
    // system lets it (POSIX), so that its opens and closes never wait on
    // the lock of one table shared with the others; its budget is then its
    // own table's.
    bool ownTable = false;
    // POSIX: the walk's root, open for the whole walk and kept in every
    // thread's table. Handed work carries no descriptor then: the thread
    // that takes it opens it again beneath the root by its path, and it
    // must be the folder that was read (-1: handed work carries a
    // descriptor of the one table that all threads share).
    int walkRoot = -1;
    // Each folder's ignore files are noted and read (ignore_files.h).
    bool ignoreFiles = false;
};

class FolderReader {
public:
    virtual ~FolderReader() = default;

    // Opens the folder at path (as the user named it) and reads it into
    // level, which becomes an anchor.
    virtual bool OpenFolder(std::u16string_view path, FolderLevel& level, SystemError& error) = 0;
    // Opens the subfolder `sub` of levels[parent] and reads it into child.
    // levels[0..parent] is the walk's open path, so that a folder closed to
    // stay within the budget can be opened again from an open ancestor.
    virtual bool OpenSubfolder(std::vector<FolderLevel>& levels, std::size_t parent,
                               const Subfolder& sub, FolderLevel& child, SystemError& error) = 0;
    // Looks the identity of levels[at] up once (false when the system cannot tell).
    virtual bool Identify(std::vector<FolderLevel>& levels, std::size_t at) = 0;
    // Looks the identity of the subfolder `sub` of levels[parent] up without
    // opening it (false when the system cannot tell).
    virtual bool IdentifySubfolder(std::vector<FolderLevel>& levels, std::size_t parent,
                                   Subfolder& sub) {
        (void)levels;
        (void)parent;
        return sub.identityKnown;
    }
    // True when the file system tells, without the subfolder `sub` of
    // levels[parent] being opened, that it has no subfolders: where
    // ReaderSettings::trustLinkCounts is on and levels[parent] counts
    // subfolders, a folder (no link) on the same device with a link count
    // of two. Its identity is known afterwards, whatever the answer.
    virtual bool HasNoSubfolders(std::vector<FolderLevel>& levels, std::size_t parent,
                                 Subfolder& sub) {
        (void)levels;
        (void)parent;
        (void)sub;
        return false;
    }
    // Lets the level's system resources go.
    virtual void Close(FolderLevel& level) = 0;
    // Makes `to` an anchor for another thread's walk, holding levels[at]'s
    // subfolders from `first` to its `end`.
    virtual bool HandOver(std::vector<FolderLevel>& levels, std::size_t at, std::size_t first,
                          FolderLevel& to, SystemError& error) = 0;

    // Readers of the walk's other threads are to work in descriptor tables
    // of their own: the root, opened by this reader, is kept open for the
    // whole walk, so that they find it in theirs, and their settings are
    // filled in (ownTable, walkRoot). False where threads cannot have
    // tables of their own; they then share one, as handed work does.
    virtual bool ShareRootWithThreads(FolderLevel& root, ReaderSettings& settings) {
        (void)root;
        (void)settings;
        return false;
    }

    // Brackets the work of one thread (the Windows reader turns off WOW64
    // file system redirection for it; the POSIX reader takes a descriptor
    // table of its own, where its settings ask).
    virtual void BeginThread() {}
    virtual void EndThread() {}
};

#ifndef _WIN32
// Whether a file system of this type (statfs's f_type) keeps a folder's
// link count at two plus its subfolders, so that a count of two tells a
// folder that has none.
bool FileSystemCountsSubfolders(std::int64_t type);
#endif

std::unique_ptr<FolderReader> MakeSystemFolderReader(const ReaderSettings& settings);
// How a walk makes the reader of each of its threads.
using ReaderFactory = std::unique_ptr<FolderReader> (*)(const ReaderSettings& settings);

} // namespace velmora
