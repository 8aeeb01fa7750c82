// The companion's export of a tree: the root opened, the output opened, the
// document's frame written around the walk, and the result composed from
// what the walk and the document tell at their ends.
//
// The walk's work is shared among threads at every level. Each thread walks
// depth first, as the window program's walk does, and writes the members it
// meets into a piece of the document of its own. When other threads wait
// for work, the thread walking the earliest stretch of the document that
// still holds enough work hands them parts of the shallowest folder on its
// path that has subfolders to go (the biggest part of its work it has not
// begun), and leaves a hole in its own piece where those members will
// stand. So work is shared however the tree's weight lies, each folder is
// opened once, and the threads gather where the document is being written
// (walk.h, walker.h).
//
// The pieces are written in document order as soon as their text is there
// (streamed_document.h), so the memory a walk takes does not grow with the
// tree.
//
// On Linux each walking thread works in a descriptor table of its own, so
// that opens and closes, which take their table's lock, never queue behind
// another thread's; the first thread, whose table holds the output, hands
// the walk out and watches. Handed work goes from table to table as a path
// below the root, opened again and checked to be the folder that was read
// (folder_reader.h). With links not followed, a folder that its file system
// counts without subfolders is written {} unopened.
//
// When the threads spend their time waiting on the file system rather than
// on the processor (a network share), more of them walk, up to a bound the
// open-file limit allows, and fewer again when they do not
// (thread_growth.h).
#include "tree_export.h"

#include "buffered_writer.h"
#include "byte_names.h"
#include "member_text.h"
#include "process_limits.h"
#include "streamed_document.h"
#include "thread_growth.h"
#include "walk.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

namespace velmora {

namespace {

Name NativePath(std::u16string_view path) {
#ifdef _WIN32
    return Name(path);
#else
    return EncodeName(path);
#endif
}

TreeExportResult OutOfMemory() {
    TreeExportResult result;
    result.outcome = TreeOutcome::OutOfMemory;
    result.output = OutputFailure{OutputStage::Memory, 0};
    return result;
}

// What the walk tells at its end.
struct WalkEnd {
    // Memory ran out (and the output had not failed first: that failure
    // is the one told).
    bool outOfMemory = false;
    unsigned long long foldersListed = 0;
};

// The walk of the opened root, written into the document as it goes.
WalkEnd WalkTree(FolderReader& reader, std::unique_ptr<Task> root, StreamedDocument& document,
                 const TreeOptions& options, const ReaderSettings& settings, unsigned jobs,
                 unsigned mostJobs, ReaderFactory makeReader, WalkProgress* progress,
                 ProcessTimesSource& times) {
    Walk walk(options, settings, makeReader, progress, document, jobs, mostJobs, times);
    root->piece = document.NewPiece();
    walk.Count(1);
    walk.SetRoot(root->base);
    if (root->base.readError != 0)
        document.Note(*root->piece, 0, root->basePath, root->base.readError);
    if (options.maxDepth == 0) {
        reader.Close(root->base);
        std::string none;
        document.Finish(*root->piece, none);
        root.reset();
    }
    walk.Run(reader, std::move(root));
    WalkEnd end;
    end.foldersListed = walk.Listed();
    end.outOfMemory = walk.RanOutOfMemory() && !document.Failed();
    return end;
}

} // namespace

TreeExportResult ExportTree(std::u16string_view folderPath, std::u16string_view outputPath,
                            const TreeOptions& options, OutputFileOpener open,
                            WalkProgress* progress, ReaderFactory makeReader,
                            ProcessTimesSource* times) {
    TreeExportResult result;
    try {
        const unsigned wanted = std::max(options.jobs, options.mostJobs);
        const OpenFileShare share = ShareOpenFiles(wanted);
        if (share.tooFew) {
            result.outcome = TreeOutcome::TooFewFiles;
            result.openFileLimit = share.limit;
            result.openFilesNeeded = share.needed;
            return result;
        }
        ReaderSettings settings;
        settings.followLinks = options.followLinks;
        settings.sort = options.sort;
        settings.oneFileSystem = options.oneFileSystem;
        settings.openBudget = share.openBudget;
        settings.ignoreFiles = options.gitignore;
        settings.trustLinkCounts = !options.followLinks && !options.openEveryFolder;
        // Threads in tables of their own take nothing from one another's
        // limit: only the first one's table is shared, with the output.
        const bool ownTables = wanted > 1 && ThreadsMayOwnTables();
        const unsigned allowed = ownTables ? wanted : share.jobs;
        const unsigned jobs = std::min(std::max(options.jobs, 1u), allowed);
        const unsigned mostJobs = std::min(std::max(options.mostJobs, jobs), allowed);

        const std::unique_ptr<FolderReader> reader = makeReader(settings);
        const ReaderThread thread(*reader);
        auto root = std::make_unique<Task>();
        root->basePath = NativePath(folderPath);
        root->place = Place{0};
        SystemError error = 0;
        if (!reader->OpenFolder(folderPath, root->base, error)) {
            result.outcome = TreeOutcome::NoFolder;
            result.folderError = error;
            return result;
        }
        // The other threads' readers: in tables of their own where they may
        // (the reader knows).
        ReaderSettings threads = settings;
        if (mostJobs > 1) reader->ShareRootWithThreads(root->base, threads);
        // The document goes out while the tree is walked.
        const std::unique_ptr<OutputFile> file = open(outputPath, error);
        if (!file) {
            result.outcome = TreeOutcome::NotWritten;
            result.output = OutputFailure{OutputStage::Create, error};
            return result;
        }
        BufferedWriter writer(*file);
        StreamedDocument document(writer, options.keepUnlisted, options.heldInMemory, outputPath);
        std::string rootKey;
        AppendRootKey(rootKey, folderPath);
        OpenDocumentLines(writer) && writer.Put(rootKey);
        document.Start(mostJobs > 1);
        if (threads.ownTable) document.SpillInOwnThread();
        SystemProcessTimes systemTimes;
        const WalkEnd walked =
            WalkTree(*reader, std::move(root), document, options, threads, jobs, mostJobs,
                     makeReader, progress, times != nullptr ? *times : systemTimes);
        // The file is then left unfinished, so that a replacing file never
        // takes OUTPUT's place.
        if (walked.outOfMemory) return OutOfMemory();
        // What the writing thread has left is written now; it may run out
        // of memory there too. A document that is not whole is never
        // reported written.
        DocumentEnd written = document.Complete();
        if (written.outOfMemory) return OutOfMemory();
        result.foldersListed = walked.foldersListed;
        result.unlistedCount = written.unlistedCount;
        result.unlisted = std::move(written.unlisted);
        result.output = written.readBack;
        if (!written.whole && !written.failed && result.output.stage == OutputStage::None)
            result.output = OutputFailure{OutputStage::Write, 0};
        if (result.output.stage == OutputStage::None)
            writer.Put(std::string_view(&kRootClosing, 1)) && CloseDocumentLines(writer);
        const OutputFailure failure = writer.Finish();
        if (result.output.stage == OutputStage::None) result.output = failure;
        if (result.output.stage != OutputStage::None) result.outcome = TreeOutcome::NotWritten;
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }
    return result;
}

} // namespace velmora
