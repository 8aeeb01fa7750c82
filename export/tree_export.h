// The companion's export of a whole tree: a walk whose work is shared among
// threads at every level, the document written as the bytes of the file
// while the tree is walked. Whatever the number of threads, the open-file
// limit or the shape of the tree, the document is the one the window
// program's walk writes for the same folders; the options below change it
// only as they say.
#pragma once

#include "output_file.h"
#include "folder_reader.h"

#include <climits>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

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
    // Text that cannot be written yet (it stands after the frontier of the
    // document), held in memory at most, all threads together; what comes
    // beyond it waits in a scratch file.
    std::size_t heldInMemory = 1024 * 1024;
};

// A folder whose subfolders could not be listed, or not all of them: it is
// an empty object (or holds those that were read) in the document.
struct UnlistedFolder {
    Name path;
    SystemError error = 0;
};

// Called a few times a second while the walk runs, from one thread at a
// time, with the number of folders listed so far.
class WalkProgress {
public:
    virtual ~WalkProgress() = default;
    virtual void Show(unsigned long long foldersListed) = 0;
};

enum class TreeOutcome {
    Written, // the file holds the document
    // The folder cannot be opened and listed (missing, no folder, denied,
    // a link loop): nothing written, since nothing of use would be.
    NoFolder,
    TooFewFiles, // the open-file limit leaves too few for a walk: nothing written
    NotWritten,  // the output could not be created or written
    OutOfMemory, // nothing written
};

struct TreeExportResult {
    TreeOutcome outcome = TreeOutcome::Written;
    SystemError folderError = 0;     // why there is no folder
    std::size_t openFileLimit = 0;   // with TooFewFiles: the limit,
    std::size_t openFilesNeeded = 0; // and the least it must be
    OutputFailure output;            // why the output was not written
    unsigned long long foldersListed = 0;
    unsigned long long unlistedCount = 0;
    std::vector<UnlistedFolder> unlisted; // the first ones, in document order
};

using ReaderFactory = std::unique_ptr<FolderReader> (*)(const ReaderSettings& settings);

// Opens folderPath (as the user gave it, ending with a separator), then the
// output with `open`, and writes the document into it while the tree is
// walked. The output is not touched at all when there is no folder.
TreeExportResult ExportTree(std::u16string_view folderPath, std::u16string_view outputPath,
                            const TreeOptions& options, OutputFileOpener open,
                            WalkProgress* progress = nullptr,
                            ReaderFactory makeReader = &MakeSystemFolderReader);

} // namespace velmora
