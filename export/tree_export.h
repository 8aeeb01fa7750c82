// The companion's export of a whole tree: a walk whose work is shared among
// threads at every level, the document written as the bytes of the file
// while the tree is walked. Whatever the number of threads, the open-file
// limit or the shape of the tree, the document is the one the window
// program's walk writes for the same folders; the options below change it
// only as they say. This header is the export's face; the walk behind it
// lives in rooms of its own: walk.h (the walk among its threads, and its
// shared parts: shared_work.h, descriptor_lanes.h, thread_growth.h,
// walk_threads.h), walker.h (one thread's walk) and streamed_document.h
// (the document as it goes out).
#pragma once

#include "exclusions.h"
#include "folder_reader.h"
#include "output_file.h"
#include "tree_result.h"

#include <climits>
#include <cstddef>
#include <memory>
#include <string_view>

namespace velmora {

inline constexpr unsigned kNoDepthLimit = UINT_MAX;

struct TreeOptions {
    unsigned jobs = 1; // threads that walk
    // More threads walk while they wait on the file system rather than on
    // the processor, up to this many (no more than jobs: the walk keeps to
    // jobs).
    unsigned mostJobs = 0;
    unsigned maxDepth = kNoDepthLimit; // levels below the folder that are written
    bool sort = false;                 // members in code-unit order of their names
    bool followLinks = true;           // links to folders are walked, not left out
    bool oneFileSystem = false;        // folders on another device are written empty
    std::size_t keepUnlisted = 20;     // folders that could not be listed, kept by name
    // Folders left out of the document: never opened, nothing below them
    // walked, their members not written at all.
    Exclusions exclusions;
    // And so are those that git's ignore files leave out (ignore_rules.h).
    bool gitignore = false;
    // Text that cannot be written yet (it stands after the frontier of the
    // document), held in memory at most, all threads together; what comes
    // beyond it waits in a scratch file.
    std::size_t heldInMemory = 1024 * 1024;
};

// Called a few times a second while the walk runs, from one thread at a
// time, with the number of folders listed so far.
class WalkProgress {
public:
    virtual ~WalkProgress() = default;
    virtual void Show(unsigned long long foldersListed) = 0;
};

using ReaderFactory = std::unique_ptr<FolderReader> (*)(const ReaderSettings& settings);

class ProcessTimesSource;

// Opens folderPath (as the user gave it, ending with a separator), then the
// output with `open`, and writes the document into it while the tree is
// walked. The output is not touched at all when there is no folder. The
// process's times, from which the walk decides on more threads, come from
// `times` when given (tests), else from the system.
TreeExportResult ExportTree(std::u16string_view folderPath, std::u16string_view outputPath,
                            const TreeOptions& options, OutputFileOpener open,
                            WalkProgress* progress = nullptr,
                            ReaderFactory makeReader = &MakeSystemFolderReader,
                            ProcessTimesSource* times = nullptr);

} // namespace velmora
