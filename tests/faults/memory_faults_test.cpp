// Running out of memory at every single allocation of a companion export on
// a real tree, with an open-file limit low enough that folders are closed
// and opened again: each time the export ends as out of memory, every
// descriptor it opened is closed, no temporary file is left and an existing
// output keeps its content. The whole program's operator new is replaced,
// so this is a binary of its own.
#include "test_files.h"
#include "tree_export.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>

namespace {

std::atomic<long> g_allocationsLeft{-1}; // negative: never fail
std::atomic<long> g_allocations{0};

void* Allocate(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (g_allocationsLeft.load(std::memory_order_relaxed) >= 0 &&
        g_allocationsLeft.fetch_sub(1, std::memory_order_relaxed) == 0)
        throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::FolderPath;
using testing::ReadBytes;
using testing::TempDir;
using testing::Text;
using testing::WriteBytes;

std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

TEST(MemoryFaults, EveryAllocationThatFailsEndsTheExportCleanly) {
    TempDir dir;
    const fs::path root = dir.Folder("tree");
    for (const char* f : {"a/b/c/d/e/f/g/h", "a/b/x/y", "a/q", "m/n/o", "z"})
        dir.Folder(fs::path("tree") / f);
    const fs::path outDir = dir.Folder("out");
    const fs::path out = outDir / "o.json";
    WriteBytes(out, "good old content\n");

    // Few enough descriptors that the walk must close levels and open them
    // again.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = OpenDescriptors() + 24;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    for (unsigned jobs : {1u, 3u}) {
        TreeOptions options;
        options.jobs = jobs;
        g_allocations = 0;
        const TreeExportResult whole = ExportTree(FolderPath(root), Text(outDir / "whole.json"),
                                                  options, &OpenReplacingOutputFile);
        ASSERT_EQ(whole.outcome, TreeOutcome::Written);
        ASSERT_GT(g_allocations.load(), 20);

        const std::size_t descriptors = OpenDescriptors();
        const std::u16string folder = FolderPath(root);
        const std::u16string output = Text(out);
        // Until the export no longer reaches the failing allocation.
        for (long at = 0;; ++at) {
            SCOPED_TRACE("jobs " + std::to_string(jobs) + ", allocation " + std::to_string(at));
            g_allocationsLeft = at;
            const TreeExportResult result =
                ExportTree(folder, output, options, &OpenReplacingOutputFile);
            const bool failed = g_allocationsLeft.exchange(-1) < 0;
            if (!failed) {
                EXPECT_EQ(result.outcome, TreeOutcome::Written);
                EXPECT_EQ(ReadBytes(out), ReadBytes(outDir / "whole.json"));
                EXPECT_EQ(OpenDescriptors(), descriptors);
                WriteBytes(out, "good old content\n");
                std::printf("[   INFO   ] jobs %u: each of %ld allocations failed in turn\n", jobs,
                            at);
                break;
            } else if (result.outcome == TreeOutcome::Written) {
                // A thread that could not be started: the others did its share.
                EXPECT_GT(jobs, 1u);
                EXPECT_EQ(ReadBytes(out), ReadBytes(outDir / "whole.json"));
                WriteBytes(out, "good old content\n");
            } else {
                EXPECT_EQ(result.outcome, TreeOutcome::OutOfMemory);
                EXPECT_EQ(result.output.stage, OutputStage::Memory);
                EXPECT_EQ(ReadBytes(out), "good old content\n");
            }
            EXPECT_EQ(OpenDescriptors(), descriptors) << "every descriptor is closed";
            std::size_t files = 0;
            for (const auto& e : fs::directory_iterator(outDir)) {
                (void)e;
                ++files;
            }
            EXPECT_EQ(files, 2u) << "no temporary file is left";
            if (HasFatalFailure() || HasFailure()) break;
        }
    }
    setrlimit(RLIMIT_NOFILE, &old);
}

} // namespace
} // namespace velmora
