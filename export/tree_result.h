// What a tree export ends with: written or not, and why, and the folders
// that could not be listed. ExportTree composes it from what the walk and
// the document it streams tell at their ends.
#pragma once

#include "folder_reader.h"
#include "output_file.h"

#include <cstddef>
#include <vector>

namespace velmora {

// A folder whose subfolders could not be listed, or not all of them: it is
// an empty object (or holds those that were read) in the document.
struct UnlistedFolder {
    Name path;
    SystemError error = 0;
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

} // namespace velmora
