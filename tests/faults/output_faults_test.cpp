// The output file failing after it was created: in the middle of a large
// write (an injected layer over the real file) and on a file system that
// fills up. Each failure is told (result zero, the stage and the system's
// error), the file is closed, and nothing is written after the failure.
// And the replacing write met half way: its new file removed under it, as
// a signal's handler removes it, and an OUTPUT written in place that must
// not lose its content before the document is whole, nor be written by two
// exports at once. And the scratch file, which must hold no more than the
// text that still waits, so that it never takes OUTPUT's room.
#include "buffered_writer.h"
#include "export.h"
#include "fake_listing.h"
#include "fake_reader.h"
#include "printable.h"
#include "scratch_space.h"
#include "test_files.h"
#include "tree_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace velmora {
namespace {

using testing::FakeListing;
using testing::Printable;
using testing::ReadBytes;
using testing::TempDir;
using testing::Text;

constexpr SystemError kInjectedError = 0x1234;

// The real file, with a byte budget: the write that crosses it writes the
// bytes up to it, then fails; Close can be made to fail too.
struct Injection {
    std::size_t failAt = SIZE_MAX;
    bool failClose = false;
    std::size_t written = 0;
    int writeCalls = 0;
    int writesAfterFailure = 0;
    bool failed = false;
    bool closed = false;
};
Injection g_injection;

class FailingFile final : public OutputFile {
public:
    explicit FailingFile(std::unique_ptr<OutputFile> real) : real_(std::move(real)) {}
    bool Write(const char* data, std::size_t n, SystemError& error) override {
        Injection& in = g_injection;
        ++in.writeCalls;
        if (in.failed) ++in.writesAfterFailure;
        if (in.written + n <= in.failAt) {
            in.written += n;
            return real_->Write(data, n, error);
        }
        const std::size_t part = in.failAt - in.written;
        if (part > 0 && !real_->Write(data, part, error)) return false;
        in.written += part;
        in.failed = true;
        error = kInjectedError;
        return false;
    }
    bool Close(SystemError& error) override {
        g_injection.closed = true;
        const bool closed = real_->Close(error);
        if (g_injection.failClose) {
            error = kInjectedError;
            return false;
        }
        return closed;
    }
    // The window program's file keeps what reached it, closed.
    void Abandon() override {
        g_injection.closed = true;
        real_->Abandon();
    }

private:
    std::unique_ptr<OutputFile> real_;
};

std::unique_ptr<OutputFile> OpenFailing(std::u16string_view path, SystemError& error) {
    std::unique_ptr<OutputFile> real = OpenSystemOutputFile(path, error);
    if (!real) return nullptr;
    return std::make_unique<FailingFile>(std::move(real));
}

TEST(OutputFaults, FailureInTheMiddleOfALargeWriteIsTold) {
    TempDir dir;
    const auto out = dir / "out.json";
    // The whole file, written once without a fault: a document of a few
    // MiB, most of it escapes.
    {
        FakeListing l;
        std::vector<testing::FakeEntry> entries;
        for (int i = 0; i < 3000; ++i) {
            std::u16string name(200, char16_t(0xE0 + i % 16));
            name += {u'_', char16_t(u'a' + i % 26), char16_t(u'a' + (i / 26) % 26),
                     char16_t(u'a' + (i / 676) % 26)};
            entries.push_back({name});
        }
        l.Add(u"R", std::move(entries));
        g_injection = Injection{};
        ASSERT_NE(ExportFolderTree(u"R", Text(out), l, &OpenFailing), 0);
    }
    const std::string whole = ReadBytes(out);
    ASSERT_EQ(whole.size(), EscapedText.size() + 9);
    ASSERT_GT(whole.size(), 3u << 20) << "a large document";

    struct Row {
        const char* what;
        std::size_t failAt;
        bool failClose;
        OutputStage stage;
    };
    const Row rows[] = {
        {"in the first line", 1, false, OutputStage::Write},
        {"at the start of the second line", 3, false, OutputStage::Write},
        {"in the middle of the second line", whole.size() / 2, false, OutputStage::Write},
        {"one byte short of the second line", whole.size() - 6, false, OutputStage::Write},
        {"in the last flush", whole.size() - 2, false, OutputStage::Write},
        {"on close, after every byte", SIZE_MAX, true, OutputStage::Close},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        g_injection = Injection{};
        g_injection.failAt = row.failAt;
        g_injection.failClose = row.failClose;
        EXPECT_EQ(WriteJsonFile(Text(out), &OpenFailing), 0);
        EXPECT_EQ(LastOutputFailure.stage, row.stage);
        EXPECT_EQ(LastOutputFailure.error, kInjectedError);
        EXPECT_TRUE(g_injection.closed) << "the file is closed after the failure";
        EXPECT_EQ(g_injection.writesAfterFailure, 0) << "nothing is written after a failed write";
        const std::string file = ReadBytes(out);
        const std::size_t expected = row.failClose ? whole.size() : row.failAt;
        EXPECT_EQ(file.size(), expected);
        EXPECT_TRUE(whole.compare(0, file.size(), file) == 0)
            << "what reached the file is the document's start";
    }
}

// The names in a folder, sorted.
std::vector<std::string> Names(const testing::fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : testing::fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(OutputFaults, TemporaryFileRemovedMidWriteLeavesTheOldFile) {
    TempDir dir;
    const auto out = dir.File("out.json", "old content");
    SystemError error = 0;
    std::unique_ptr<OutputFile> file = OpenReplacingOutputFile(Text(out), error);
    ASSERT_TRUE(file) << SystemErrorText(error);
    const std::string piece(256 * 1024, 'x');
    ASSERT_TRUE(file->Write(piece.data(), piece.size(), error)) << SystemErrorText(error);
    ASSERT_EQ(Names(dir.path()).size(), 2u) << "the new file stands beside the old one";
    SettlePendingOutput();
    EXPECT_FALSE(file->Close(error)) << "a removed file is not put in place";
    file.reset();
    EXPECT_EQ(ReadBytes(out), "old content");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out.json"});
    // Once the write is over there is nothing of it to remove.
    SettlePendingOutput();
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out.json"});
}

TEST(OutputFaults, HardLinkedOutputKeepsItsContentUntilTheDocumentIsWhole) {
    TempDir dir;
    const auto out = dir.File("out.json", "old content");
    testing::fs::create_hard_link(out, dir / "other.json");
    SystemError error = 0;
    std::unique_ptr<OutputFile> file = OpenReplacingOutputFile(Text(out), error);
    ASSERT_TRUE(file) << SystemErrorText(error);
    const std::string piece(64 * 1024, 'x');
    ASSERT_TRUE(file->Write(piece.data(), piece.size(), error));
    ASSERT_TRUE(file->Write("end", 3, error));
    EXPECT_EQ(ReadBytes(out), "old content") << "nothing truncated before Close";
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"other.json", "out.json"}));
    ASSERT_TRUE(file->Close(error)) << SystemErrorText(error);
    // Compared whole, but not printed: 64 KiB of x say nothing.
    for (const char* name : {"out.json", "other.json"}) {
        SCOPED_TRACE(name);
        const std::string written = ReadBytes(dir / name);
        EXPECT_EQ(written.size(), piece.size() + 3);
        EXPECT_TRUE(written == piece + "end");
    }
#ifndef _WIN32
    // MinGW's hard_link_count reads msvcrt's stat, which always says 1.
    EXPECT_EQ(testing::fs::hard_link_count(out), 2u);
#endif
}

// An in-place file between the writer and the test: its writes fail once
// failAt bytes have gone through; Close and Abandon are the file's own.
class FailsAt final : public OutputFile {
public:
    FailsAt(std::unique_ptr<OutputFile> real, std::size_t failAt)
        : real_(std::move(real)), left_(failAt) {}
    bool Write(const char* data, std::size_t n, SystemError& error) override {
        if (n > left_) {
            error = kInjectedError;
            return false;
        }
        left_ -= n;
        return real_->Write(data, n, error);
    }
    bool Close(SystemError& error) override { return real_->Close(error); }
    void Abandon() override { real_->Abandon(); }

private:
    std::unique_ptr<OutputFile> real_;
    std::size_t left_;
};

// A document of a few hundred KiB in pieces of 4 KiB and more, as the
// writer gets them.
std::string PiecesOf(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; text.size() < n; ++i)
        text += "\"member " + std::to_string(i) + "\" : {},";
    text.resize(n);
    return text;
}

// A hard-linked OUTPUT is written in place: whatever fails before the
// document is whole (a write, text that was lost on the way), both names
// keep the old bytes; only a whole document is written into it.
TEST(OutputFaults, InPlaceOutputKeepsItsOldBytesUnlessTheDocumentIsWhole) {
    const std::string document = PiecesOf(300 * 1024);
    struct Row {
        const char* what;
        std::size_t failAt; // SIZE_MAX: no write fails
        bool lost;          // the writer is told that text was lost
        bool whole;
    };
    const Row rows[] = {
        {"a write that fails part way", 100 * 1024, false, false},
        {"a write that fails at the end", document.size() - 1, false, false},
        {"text lost on the way", SIZE_MAX, true, false},
        {"the whole document", SIZE_MAX, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const auto out = dir.File("out.json", "old content");
        testing::fs::create_hard_link(out, dir / "other.json");
        SystemError error = 0;
        std::unique_ptr<OutputFile> real = OpenReplacingOutputFile(Text(out), error);
        ASSERT_TRUE(real) << SystemErrorText(error);
        FailsAt file(std::move(real), row.failAt);
        BufferedWriter writer(file);
        for (std::size_t at = 0; at < document.size(); at += 5000)
            if (!writer.Put(std::string_view(document).substr(at, 5000))) break;
        if (row.lost) writer.Fail(OutputFailure{OutputStage::Scratch, 5});
        const OutputFailure failure = writer.Finish();
        EXPECT_EQ(failure.stage == OutputStage::None, row.whole);
        for (const char* name : {"out.json", "other.json"}) {
            // Compared whole; told by size and beginning, not printed.
            const std::string now = ReadBytes(dir / name);
            const std::string& expected = row.whole ? document : std::string("old content");
            EXPECT_TRUE(now == expected)
                << name << ": " << now.size() << " bytes beginning " << now.substr(0, 24)
                << ", expected " << expected.size() << " beginning " << expected.substr(0, 24);
        }
        EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"other.json", "out.json"}));
    }
}

// Another writer holds OUTPUT's lock (another export's copy under way): the
// copy into it waits, the file keeps its old bytes meanwhile, and then it
// gets the whole document.
TEST(OutputFaults, InPlaceCopyWaitsForAnotherWritersLock) {
    TempDir dir;
    const auto out = dir.File("out.json", "old content");
    testing::fs::create_hard_link(out, dir / "other.json");
#ifdef _WIN32
    const HANDLE lock = CreateFileW(out.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    OVERLAPPED whole{};
    ASSERT_TRUE(LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole));
#else
    const int lock = open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
#endif
    SystemError error = 0;
    std::unique_ptr<OutputFile> file = OpenReplacingOutputFile(Text(out), error);
    ASSERT_TRUE(file) << SystemErrorText(error);
    const std::string document = PiecesOf(200 * 1024);
    ASSERT_TRUE(file->Write(document.data(), document.size(), error));
    std::atomic<bool> closed{false};
    bool finished = false;
    SystemError closeError = 0;
    std::thread closing([&] {
        finished = file->Close(closeError);
        closed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(closed.load()) << "the copy did not wait for the lock";
#ifdef _WIN32
    // Through the lock's own handle: the locked bytes are its alone.
    char bytes[64] = {};
    DWORD got = 0;
    OVERLAPPED start{};
    ReadFile(lock, bytes, sizeof bytes, &got, &start);
    const std::string meanwhile(bytes, got);
    OVERLAPPED again{};
    UnlockFileEx(lock, 0, MAXDWORD, MAXDWORD, &again);
    CloseHandle(lock);
#else
    const std::string meanwhile = ReadBytes(out);
    close(lock);
#endif
    closing.join();
    EXPECT_EQ(meanwhile, "old content") << "written while another held the lock";
    EXPECT_TRUE(finished) << SystemErrorText(closeError);
    EXPECT_TRUE(ReadBytes(dir / "other.json") == document);
}

#ifdef _WIN32
// The DACL of a file as SDDL ("" when it cannot be read); "D:P" when it is
// protected from the folder's inheritance.
std::wstring DaclText(const testing::fs::path& p) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return L"";
    LPWSTR text = nullptr;
    std::wstring out;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        out = text;
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}

std::wstring CurrentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
    BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    const BOOL got = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    CloseHandle(token);
    LPWSTR text = nullptr;
    if (!got || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text))
        return L"";
    std::wstring out = text;
    LocalFree(text);
    return out;
}

bool RunningUnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// While it is written the new file lets its writer alone in: no other open
// that reads or writes it is shared, and one that replaces a file has a
// DACL for its user alone. In its place it has the permissions of a file
// made there (a new name: those it had from the start) or the old file's
// (a replaced one).
TEST(OutputFaults, NewFileIsTheWritersAloneUntilItTakesItsPlace) {
    TempDir dir;
    const auto plain = dir.File("plain.json", "made the usual way");
    const auto replaced = dir.File("replaced.json", "old content");
    // The old file's own DACL, which the replacing write must keep: one
    // entry for everyone, protected from the folder's (under Wine, the
    // mode that stands for it).
    PSECURITY_DESCRIPTOR own = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &own, nullptr));
    ASSERT_TRUE(SetFileSecurityW(replaced.c_str(), DACL_SECURITY_INFORMATION, own));
    LocalFree(own);
    const std::wstring replacedDacl = DaclText(replaced);
    const std::wstring me = CurrentUserSid();
    // Wine keeps no DACL of a file's own: it shows one made from the Unix
    // mode, SYSTEM and the owner for the owner's bits, Everyone for the
    // others'. The owner-only DACL is then a mode with no bits for others.
    const std::wstring onlyMine =
        RunningUnderWine() ? L"D:(A;;FA;;;SY)(A;;FA;;;" + me + L")" : L"D:P(A;;FA;;;" + me + L")";
    ASSERT_NE(Printable(replacedDacl), Printable(onlyMine)) << "a DACL of its own to keep";
    ASSERT_NE(Printable(DaclText(plain)), Printable(onlyMine)) << "a folder that gives more";

    struct Row {
        const char* what;
        testing::fs::path out;
        std::wstring whileWritten;
        std::wstring after;
    };
    const Row rows[] = {
        {"a new file", dir / "new.json", DaclText(plain), DaclText(plain)},
        {"a replaced file", replaced, onlyMine, replacedDacl},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SystemError error = 0;
        std::unique_ptr<OutputFile> file = OpenReplacingOutputFile(Text(row.out), error);
        ASSERT_TRUE(file) << SystemErrorText(error);
        ASSERT_TRUE(file->Write("{}", 2, error));
        testing::fs::path temp;
        for (const auto& e : testing::fs::directory_iterator(dir.path()))
            if (e.path().extension() == ".tmp") temp = e.path();
        ASSERT_FALSE(temp.empty()) << "the new file beside the old one";
        EXPECT_EQ(Printable(DaclText(temp)), Printable(row.whileWritten));
        SetLastError(0xdeadbeef);
        const HANDLE other = CreateFileW(temp.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
        const DWORD why = GetLastError();
        if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
        EXPECT_EQ(other, INVALID_HANDLE_VALUE) << "another open reads it";
        EXPECT_EQ(why, DWORD{ERROR_SHARING_VIOLATION});
        ASSERT_TRUE(file->Close(error)) << SystemErrorText(error);
        EXPECT_EQ(Printable(DaclText(row.out)), Printable(row.after));
    }
}
#endif

#ifndef _WIN32
// Runs fn in a child process with a private mount namespace (as root, or as
// root of a new user namespace), so a small tmpfs can be mounted and
// vanishes with the child. The child's exit code is fn's result; 77 when no
// namespace or mount can be had.
int InPrivateMounts(const std::function<int()>& fn) {
    const pid_t pid = fork();
    if (pid < 0) return 77;
    if (pid == 0) {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        int flags = CLONE_NEWNS;
        if (uid != 0) flags |= CLONE_NEWUSER;
        if (unshare(flags) != 0) _exit(77);
        if (uid != 0) {
            auto put = [](const char* file, const std::string& text) {
                const int fd = open(file, O_WRONLY);
                if (fd < 0) return false;
                const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
                close(fd);
                return ok;
            };
            put("/proc/self/setgroups", "deny");
            if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                _exit(77);
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        _exit(fn());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status)) return 70;
    return WEXITSTATUS(status);
}

// The room a file system has in use, in bytes.
unsigned long long UsedBytes(const testing::fs::path& mount) {
    struct statvfs st;
    if (statvfs(mount.c_str(), &st) != 0) return ~0ULL;
    return static_cast<unsigned long long>(st.f_blocks - st.f_bfree) * st.f_frsize;
}

// 24 MiB of text goes through a scratch file on a 1 MiB file system, at
// most 40 chunks of it waiting at a time, freed out of the order they came
// in: each chunk is taken, none has to wait in memory, and the file system
// holds no more than the chunks that wait (and the blocks they share with
// free room).
TEST(OutputFaults, ScratchFileHoldsOnlyTheTextThatWaits) {
    TempDir dir;
    const auto mountPoint = dir.Folder("small");
    // Codes: 0 as expected; 10: a chunk not taken, 11: too much room used,
    // 12: a chunk read back wrong.
    const int code = InPrivateMounts([&]() -> int {
        if (mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
            return 77;
        const unsigned long long empty = UsedBytes(mountPoint);
        ScratchSpace scratch(Text(mountPoint / "out.json"), ScratchPlace::NearOutput);
        struct Waiting {
            std::uint64_t at;
            std::size_t size;
            char fill;
        };
        std::vector<Waiting> waiting;
        std::mt19937 random(7);
        std::string chunk;
        std::string back;
        for (int i = 0; i < 1500; ++i) {
            const std::size_t size = 1 + random() % (18 * 1024);
            const char fill = static_cast<char>('a' + i % 26);
            chunk.assign(size, fill);
            std::uint64_t at = 0;
            if (!scratch.Put(chunk.data(), size, at)) return 10;
            waiting.push_back({at, size, fill});
            unsigned long long live = 0;
            for (const Waiting& w : waiting) live += w.size;
            // One block more per chunk at most: the ones it shares.
            if (UsedBytes(mountPoint) - empty > live + waiting.size() * 4096) return 11;
            while (waiting.size() > 40 || (waiting.size() > 1 && random() % 3 == 0)) {
                const std::size_t k = random() % waiting.size();
                back.assign(waiting[k].size, '\0');
                SystemError error = 0;
                if (!scratch.Get(waiting[k].at, back.data(), back.size(), error) ||
                    back != std::string(waiting[k].size, waiting[k].fill))
                    return 12;
                scratch.Free(waiting[k].at, waiting[k].size);
                waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(k));
            }
        }
        return 0;
    });
    if (code == 77) GTEST_SKIP() << "no tmpfs can be mounted here (needs root or user namespaces)";
    EXPECT_EQ(code, 0) << "10: a chunk was not taken, 11: more room in use than the chunks that "
                          "wait, 12: a chunk read back wrong";
}

// A new OUTPUT on a file system only a little larger than its document,
// with every piece that cannot be written at once waiting in the scratch
// file beside it (nothing held in memory): written whole for any number of
// threads, since the scratch file gives back what has been written out.
TEST(OutputFaults, ScratchFileNeverStarvesTheOutput) {
    FakeListing tree;
    std::vector<testing::FakeEntry> top;
    for (int i = 0; i < 40; ++i) {
        const std::u16string a =
            std::u16string(100, u'a') + char16_t(u'A' + i % 26) + char16_t(u'a' + i / 26);
        top.push_back({a});
        std::vector<testing::FakeEntry> inner;
        for (int j = 0; j < 400; ++j) {
            const std::u16string b =
                std::u16string(100, u'b') + char16_t(u'A' + j % 26) + char16_t(u'a' + j / 26);
            inner.push_back({b});
            tree.Add(u"R" + std::u16string(1, kPathSeparator) + a + kPathSeparator + b, {});
        }
        tree.Add(u"R" + std::u16string(1, kPathSeparator) + a, inner);
    }
    tree.Add(u"R", top);
    TempDir dir;
    const auto mountPoint = dir.Folder("small");
    const auto out = mountPoint / "out.json";
    const auto reference = dir / "reference.json";
    TreeOptions one;
    testing::CurrentFakeTree().Reset(tree);
    ASSERT_EQ(ExportTree(u"R", Text(reference), one, &OpenReplacingOutputFile, nullptr,
                         &testing::MakeFakeReader)
                  .outcome,
              TreeOutcome::Written);
    const std::string document = ReadBytes(reference);
    ASSERT_GT(document.size(), 150u * 1024);
    // A tenth more than the document, rounded to pages: the room the text
    // that waits takes in whole blocks. Holding it all until the end, the
    // scratch file would need as much again as the text it took.
    const std::string size =
        "size=" + std::to_string((document.size() * 11 / 10 / 4096 + 1) * 4) + "k";
    for (unsigned jobs : {1u, 8u, 64u}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        // Codes: 0 as expected; 10 + the outcome when not written; 9: other bytes.
        const int code = InPrivateMounts([&]() -> int {
            if (mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) !=
                0)
                return 77;
            TreeOptions options;
            options.jobs = jobs;
            options.heldInMemory = 0;
            testing::CurrentFakeTree().Reset(tree);
            const TreeExportResult result =
                ExportTree(u"R", Text(out), options, &OpenReplacingOutputFile, nullptr,
                           &testing::MakeFakeReader);
            if (result.outcome != TreeOutcome::Written) return 10 + int(result.outcome);
            return ReadBytes(out) == document ? 0 : 9;
        });
        if (code == 77)
            GTEST_SKIP() << "no tmpfs can be mounted here (needs root or user namespaces)";
        EXPECT_EQ(code, 0) << "13: not written (a full disk), 9: other bytes than one thread's";
    }
}

TEST(OutputFaults, FileSystemThatFillsUpMidWriteIsTold) {
    TempDir dir;
    const auto mountPoint = dir.Folder("small");
    const auto out = mountPoint / "out.json";
    struct Row {
        const char* what;
        std::size_t folders;
        bool fits;
    };
    // The tmpfs holds 64 KiB; each member is about 110 bytes.
    const Row rows[] = {
        {"a document that fits", 50, true},
        {"a document of about 1 MiB", 10000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeListing l;
        std::vector<testing::FakeEntry> entries;
        for (std::size_t i = 0; i < row.folders; ++i)
            entries.push_back({std::u16string(100, u'n') +
                               std::u16string(1, char16_t(u'a' + i % 26)) +
                               std::u16string(1, char16_t(u'a' + (i / 26) % 26)) +
                               std::u16string(1, char16_t(u'a' + (i / 676) % 26))});
        l.Add(u"R", std::move(entries));
        // Codes: 0 as expected; 10 + n for the n-th check that failed.
        const int code = InPrivateMounts([&]() -> int {
            if (mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
                return 77;
            const int result = ExportFolderTree(u"R", Text(out), l, &OpenSystemOutputFile);
            const std::string file = ReadBytes(out);
            if (row.fits) {
                if (result == 0) return 10;
                if (file.size() != EscapedText.size() + 9) return 11;
                return 0;
            }
            if (result != 0) return 12;
            if (LastOutputFailure.stage != OutputStage::Write) return 13;
            if (LastOutputFailure.error != ENOSPC) return 14;
            if (file.size() > 64 * 1024 || file.size() >= EscapedText.size() + 9) return 15;
            return 0;
        });
        if (code == 77)
            GTEST_SKIP() << "no tmpfs can be mounted here (needs root or user namespaces)";
        EXPECT_EQ(code, 0) << "10: the small export failed, 11: its length, 12: the large export "
                              "succeeded, 13: not told as a write failure, 14: not ENOSPC, "
                              "15: more than fits was written";
    }
}
#endif

} // namespace
} // namespace velmora
