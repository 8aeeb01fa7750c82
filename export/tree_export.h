// The companion's export of a whole tree: a walk whose work is shared among
// threads at every level, the document written as the bytes of the file
// while the tree is walked. Whatever the number of threads, the open-file
// limit or the shape of the tree, the document is the one the window
// program's walk writes for the same folders; the options below change it
// only as they say (walk_options.h). This header is the export's face; the
// walk behind it lives in rooms of its own: walk.h (the walk among its threads, and its
// shared parts: shared_work.h, descriptor_lanes.h, thread_growth.h,
// walk_threads.h), walker.h (one thread's walk) and streamed_document.h
// (the document as it goes out).
#pragma once

#include "folder_reader.h"
#include "output_file.h"
#include "tree_result.h"
#include "walk_options.h"

#include <memory>
#include <string_view>

namespace velmora {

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
