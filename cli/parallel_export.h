// The export with the first-level subfolders walked on several threads at
// once. Each subtree is walked by one thread into a text of its own, and the
// texts are joined in listing order, so the document is byte for byte the
// one a single walk writes.
#pragma once

#include "export.h"

#include <atomic>
#include <memory>

namespace velmora {

using ListingFactory = std::unique_ptr<FolderListing> (*)();

// Called every quarter of a second or so while the walk runs, on the
// calling thread, with the number of folders listed so far.
using ProgressTick = void (*)(unsigned long long foldersListed, void* context);

// What ExportFolderTree does (letting the unescaped document go before the
// file is written), with `jobs` threads walking the subtrees.
int ExportFolderTreeInParallel(std::u16string_view folderPath, std::u16string_view outputPath,
                               unsigned jobs, ListingFactory makeListing, OutputFileOpener open,
                               ProgressTick tick = nullptr, void* tickContext = nullptr);

} // namespace velmora
