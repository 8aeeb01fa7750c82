// What the companion's walk is asked to do and whom it tells how far it has
// come: read by the export that sets the walk up (tree_export.h) and by the
// walk and its walkers (walk.h, walker.h), which import nothing else of the
// export's face.
#pragma once

#include "exclusions.h"

#include <climits>
#include <cstddef>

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
    // With links not followed, a folder that its file system says has no
    // subfolders is written {} unopened; this opens every folder (to hold
    // the two walks side by side).
    bool openEveryFolder = false;
    bool oneFileSystem = false;    // folders on another device are written empty
    std::size_t keepUnlisted = 20; // folders that could not be listed, kept by name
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

} // namespace velmora
