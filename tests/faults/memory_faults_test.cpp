// Running out of memory at every single allocation of an export on a real
// tree, the companion's (also as it reads git's ignore files) and the
// window program's, through the system's own folders and files: each time
// the export ends as out of memory, every descriptor it opened (on Windows
// every handle) is closed, no temporary file is left and an existing output
// keeps its content. On POSIX the open-file limit is low enough that
// folders are closed and opened again. And at every allocation of reading
// the companion's options, an exclusion file among them: a usage error,
// "out of memory", the file closed. The whole program's operator new is
// replaced, so this is a binary of its own.
#include "export.h"
#include "options.h"
#include "test_files.h"
#include "tree_export.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <vector>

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

#ifdef _WIN32
// The kind of one of the process's handles ("File", "Token", ...), empty
// when the value is no handle of the process. Asked of the process's own
// handles one by one: Wine's GetProcessHandleCount says 0 whatever is open,
// and reading the system's table of every process's handles instead brings
// Wine's server down now and then while other programs start and end.
std::wstring KindOf(HANDLE handle) {
    struct TypeName { // the UNICODE_STRING that PUBLIC_OBJECT_TYPE_INFORMATION begins with
        USHORT length;
        USHORT maximum;
        const wchar_t* buffer;
    };
    constexpr int kObjectTypeInformation = 2;
    using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<Query>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    if (query == nullptr) {
        ADD_FAILURE() << "no NtQueryObject";
        return {};
    }
    alignas(8) unsigned char info[1024];
    ULONG needed = 0;
    if (query(handle, kObjectTypeInformation, info, sizeof info, &needed) != 0) return {};
    const auto* name = reinterpret_cast<const TypeName*>(info);
    return std::wstring(name->buffer, name->length / sizeof(wchar_t));
}

// A file of the process's own, opened for the count to see.
struct ExtraDescriptor {
    HANDLE file = OpenSelf();
    ~ExtraDescriptor() { CloseHandle(file); }
    static HANDLE OpenSelf() {
        wchar_t path[MAX_PATH];
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        return CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    }
};

// The handles of the kinds an export opens: files and folders (a search
// holds its folder open as one) and the process's token. The runtime and
// GoogleTest open events, mutexes and a handle of the thread once each, at
// moments of their own choosing under Wine, and keep them: those kinds are
// not counted.
std::size_t OpenDescriptors() {
    static const auto kinds = [] {
        ExtraDescriptor file;
        HANDLE token = nullptr;
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
        const std::pair<std::wstring, std::wstring> both{KindOf(file.file), KindOf(token)};
        CloseHandle(token);
        return both;
    }();
    EXPECT_FALSE(kinds.first.empty() || kinds.second.empty()) << "the kinds are known";
    // Handle values are multiples of 4, the lowest free one handed out
    // first: after a long run of values that are no handle there is none.
    std::size_t n = 0;
    for (ULONG_PTR value = 4, gap = 0; gap < 1024; value += 4) {
        const std::wstring kind = KindOf(reinterpret_cast<HANDLE>(value));
        gap = kind.empty() ? gap + 1 : 0;
        n += !kind.empty() && (kind == kinds.first || kind == kinds.second) ? 1 : 0;
    }
    return n;
}
#else
std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

struct ExtraDescriptor {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ~ExtraDescriptor() { close(fd); }
};
#endif

std::size_t FilesIn(const fs::path& folder) {
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        (void)e;
        ++files;
    }
    return files;
}

class MemoryFaults : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.Folder("tree");
        for (const char* f : {"a/b/c/d/e/f/g/h", "a/b/x/y", "a/q", "m/n/o", "z"})
            dir_.Folder(fs::path("tree") / f);
        outDir_ = dir_.Folder("out");
        out_ = outDir_ / "o.json";
        WriteBytes(out_, "good old content\n");

        // The check of every descriptor closed means something only if the
        // count sees one more.
        const std::size_t before = OpenDescriptors();
        {
            ExtraDescriptor extra;
            ASSERT_EQ(OpenDescriptors(), before + 1) << "the count sees an open descriptor";
        }
        ASSERT_EQ(OpenDescriptors(), before);

#ifndef _WIN32
        // Few enough descriptors that the walk must close levels and open
        // them again.
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_), 0);
        rlimit low = old_;
        low.rlim_cur = OpenDescriptors() + 24;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        lowered_ = true;
#endif
        // Windows has no limit of a process's handles to lower: its reader
        // holds no handle between folders and its listing one search per
        // open level, so no walk there closes a level to open it again.
    }

    void TearDown() override {
        g_allocationsLeft = -1;
#ifndef _WIN32
        if (lowered_) setrlimit(RLIMIT_NOFILE, &old_);
#endif
    }

    void RestoreOutput() { WriteBytes(out_, "good old content\n"); }

    TempDir dir_;
    fs::path root_;
    fs::path outDir_;
    fs::path out_;
#ifndef _WIN32
    rlimit old_{};
    bool lowered_ = false;
#endif
};

TEST_F(MemoryFaults, EveryAllocationThatFailsEndsTheExportCleanly) {
    // Without and with git's ignore files, read as the walk goes.
    constexpr const char* kRules = "# longer than a string holds in place\nq\n!x\n/m/n\n";
    for (const auto& [jobs, rules] : {std::pair{1u, ""}, {3u, ""}, {1u, kRules}, {3u, kRules}}) {
        TreeOptions options;
        options.jobs = jobs;
        options.gitignore = *rules != '\0';
        if (options.gitignore) {
            WriteBytes(root_ / ".gitignore", rules);
            WriteBytes(root_ / "a" / "b" / ".gitignore", "# no rule but this one\nc\n");
        }
        g_allocations = 0;
        const TreeExportResult whole = ExportTree(FolderPath(root_), Text(outDir_ / "whole.json"),
                                                  options, &OpenReplacingOutputFile);
        ASSERT_EQ(whole.outcome, TreeOutcome::Written);
        ASSERT_GT(g_allocations.load(), 20);

        const std::size_t descriptors = OpenDescriptors();
        const std::u16string folder = FolderPath(root_);
        const std::u16string output = Text(out_);
        // Until the export no longer reaches the failing allocation.
        for (long at = 0;; ++at) {
            SCOPED_TRACE("jobs " + std::to_string(jobs) + ", allocation " + std::to_string(at) +
                         (options.gitignore ? ", with .gitignore files" : ""));
            g_allocationsLeft = at;
            const TreeExportResult result =
                ExportTree(folder, output, options, &OpenReplacingOutputFile);
            const bool failed = g_allocationsLeft.exchange(-1) < 0;
            if (!failed) {
                EXPECT_EQ(result.outcome, TreeOutcome::Written);
                EXPECT_EQ(ReadBytes(out_), ReadBytes(outDir_ / "whole.json"));
                EXPECT_EQ(OpenDescriptors(), descriptors);
                RestoreOutput();
                std::printf("[   INFO   ] jobs %u%s: each of %ld allocations failed in turn\n",
                            jobs, options.gitignore ? ", .gitignore" : "", at);
                break;
            } else if (result.outcome == TreeOutcome::Written) {
                // A thread that could not be started: the others did its share.
                EXPECT_GT(jobs, 1u);
                EXPECT_EQ(ReadBytes(out_), ReadBytes(outDir_ / "whole.json"));
                RestoreOutput();
            } else {
                EXPECT_EQ(result.outcome, TreeOutcome::OutOfMemory);
                EXPECT_EQ(result.output.stage, OutputStage::Memory);
                EXPECT_EQ(ReadBytes(out_), "good old content\n");
            }
            EXPECT_EQ(OpenDescriptors(), descriptors) << "every descriptor is closed";
            EXPECT_EQ(FilesIn(outDir_), 2u) << "no temporary file is left";
            if (HasFatalFailure() || HasFailure()) break;
        }
    }
}

// Reading the options takes memory for every pattern and for each line of
// an exclusion file: running out anywhere there is a usage error, with the
// file closed again.
TEST_F(MemoryFaults, EveryAllocationThatFailsWhileReadingTheOptionsIsAUsageError) {
    const std::u16string file =
        Text(dir_.File("patterns", "# made\nnode_modules\r\n*.cache\nsrc/**/gen\n/m/[n-o]\n"));
    const std::vector<std::u16string> args = {
        u"-qe", u"**/x", u"--exclude-f",    file,      u"--exclude=[[]a-c]*", u"--git",
        u"-j",  u"2",    FolderPath(root_), Text(out_)};
    CompanionOptions whole;
    std::string why;
    g_allocations = 0;
    ASSERT_EQ(ParseArguments(args, whole, why), Parsed::Run) << why;
    ASSERT_GT(g_allocations.load(), 20);
    const std::size_t descriptors = OpenDescriptors();
    for (long at = 0;; ++at) {
        SCOPED_TRACE("allocation " + std::to_string(at));
        CompanionOptions options;
        why.clear();
        // Handed over as the program hands its arguments: moved, not copied.
        std::vector<std::u16string> given = args;
        g_allocationsLeft = at;
        const Parsed parsed = ParseArguments(std::move(given), options, why);
        const bool failed = g_allocationsLeft.exchange(-1) < 0;
        if (!failed) {
            EXPECT_EQ(parsed, Parsed::Run) << why;
            EXPECT_TRUE(options.tree.gitignore);
            std::printf("[   INFO   ] each of %ld allocations failed in turn\n", at);
        } else {
            EXPECT_EQ(parsed, Parsed::UsageError);
            EXPECT_EQ(why, "out of memory");
        }
        EXPECT_EQ(OpenDescriptors(), descriptors) << "the exclusion file is closed";
        if (!failed || HasFailure()) break;
    }
}

// The window program's export walks the slot-addressed listing, which on
// Windows holds a search open for every level of the path being walked.
TEST_F(MemoryFaults, EveryAllocationThatFailsEndsTheWindowProgramsExportCleanly) {
    const std::u16string folder = FolderPath(root_);
    g_allocations = 0;
    ASSERT_NE(ExportFolderTree(folder, Text(outDir_ / "whole.json")), 0);
    ASSERT_GT(g_allocations.load(), 20);

    const std::size_t descriptors = OpenDescriptors();
    const std::u16string output = Text(out_);
    for (long at = 0;; ++at) {
        SCOPED_TRACE("allocation " + std::to_string(at));
        g_allocationsLeft = at;
        const int written = ExportFolderTree(folder, output);
        const bool failed = g_allocationsLeft.exchange(-1) < 0;
        if (!failed) {
            EXPECT_NE(written, 0);
            EXPECT_EQ(ReadBytes(out_), ReadBytes(outDir_ / "whole.json"));
            std::printf("[   INFO   ] each of %ld allocations failed in turn\n", at);
        } else {
            EXPECT_EQ(written, 0);
            EXPECT_EQ(LastOutputFailure.stage, OutputStage::Memory);
            EXPECT_EQ(ReadBytes(out_), "good old content\n") << "the file is not touched";
        }
        EXPECT_EQ(OpenDescriptors(), descriptors) << "every descriptor is closed";
        EXPECT_EQ(FilesIn(outDir_), 2u) << "no temporary file is left";
        if (!failed || HasFailure()) break;
    }
}

} // namespace
} // namespace velmora
