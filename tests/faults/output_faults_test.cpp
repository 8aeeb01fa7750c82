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
#include "in_place_output.h"
#include "streamed_document.h"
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
#include <condition_variable>
#include <functional>
#include <mutex>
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
    // The process goes on: its in-place copies may begin again.
    InPlaceCopies.Reopen();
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

// A document of a few hundred KiB in pieces of 4 KiB and more, as the
// writer gets them.
std::string PiecesOf(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; text.size() < n; ++i)
        text += "\"member " + std::to_string(i) + "\" : {},";
    text.resize(n);
    return text;
}

// What the output told of a lock that was in the way, and when.
struct LockNotice {
    std::mutex mutex;
    std::condition_variable told;
    int times = 0;
    LockHolder holder;
    long long boundMs = 0;
};
LockNotice g_notice;

void NoteLockWait(const LockHolder& holder, long long boundMs) {
    std::lock_guard<std::mutex> lock(g_notice.mutex);
    ++g_notice.times;
    g_notice.holder = holder;
    g_notice.boundMs = boundMs;
    g_notice.told.notify_all();
}

// Another writer holds OUTPUT's lock (another export's copy under way, a
// script's flock): the copy into it says so at once, with the holder where
// the system tells, and then waits as long as it takes (the file keeping
// its old bytes meanwhile, and then getting the whole document) or gives
// up after its bound, the file as it was.
TEST(OutputFaults, InPlaceCopyToldOfAnotherWritersLockWaitsForItOrGivesUp) {
    const std::string document = PiecesOf(200 * 1024);
    for (const long long bound : {-1LL, 0LL}) {
        SCOPED_TRACE(bound < 0 ? "as long as it takes" : "not at all");
        TempDir dir;
        const auto out = dir.File("out.json", "old content");
        testing::fs::create_hard_link(out, dir / "other.json");
#ifdef _WIN32
        const HANDLE lock =
            CreateFileW(out.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(lock, INVALID_HANDLE_VALUE);
        OVERLAPPED whole{};
        ASSERT_TRUE(LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole));
#else
        const int lock = open(out.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
#endif
        {
            std::lock_guard<std::mutex> held(g_notice.mutex);
            g_notice.times = 0;
        }
        OutputLockWait = LockWait{bound, &NoteLockWait};
        SystemError error = 0;
        std::unique_ptr<OutputFile> file = OpenReplacingOutputFile(Text(out), error);
        ASSERT_TRUE(file) << SystemErrorText(error);
        ASSERT_TRUE(file->Write(document.data(), document.size(), error));
        bool finished = false;
        SystemError closeError = 0;
        std::thread closing([&] { finished = file->Close(closeError); });
        {
            std::unique_lock<std::mutex> held(g_notice.mutex);
            g_notice.told.wait(held, [] { return g_notice.times > 0; });
        }
#ifdef _WIN32
        // Through the lock's own handle: the locked bytes are its alone.
        char bytes[64] = {};
        DWORD got = 0;
        OVERLAPPED start{};
        ReadFile(lock, bytes, sizeof bytes, &got, &start);
        const std::string meanwhile(bytes, got);
        // Windows does not tell who holds a lock.
        const unsigned long holder = 0;
        if (bound >= 0) closing.join();
        OVERLAPPED again{};
        UnlockFileEx(lock, 0, MAXDWORD, MAXDWORD, &again);
        CloseHandle(lock);
#else
        const std::string meanwhile = ReadBytes(out);
        const unsigned long holder = static_cast<unsigned long>(getpid());
        if (bound >= 0) closing.join();
        close(lock);
#endif
        if (bound < 0) closing.join();
        OutputLockWait = LockWait{};
        EXPECT_TRUE(meanwhile == "old content") << "written while another held the lock";
        EXPECT_EQ(g_notice.times, 1) << "told once";
        EXPECT_EQ(g_notice.holder.process, holder);
        EXPECT_EQ(g_notice.boundMs, bound);
        EXPECT_EQ(finished, bound < 0) << SystemErrorText(closeError);
        if (bound < 0) {
            EXPECT_TRUE(ReadBytes(dir / "other.json") == document);
        } else {
            OutputFailure failure{OutputStage::Close, closeError};
            file->Explain(failure);
            EXPECT_EQ(failure.stage, OutputStage::Locked);
            EXPECT_EQ(failure.holder.process, holder);
            EXPECT_TRUE(ReadBytes(dir / "other.json") == "old content");
        }
        EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"other.json", "out.json"}));
    }
}

// An ending handler (a signal's, a console event's) and an in-place copy
// held by its seam: a handler that looks before the copy has begun keeps it
// from beginning, so that the file keeps its old bytes when the process
// ends; one that looks once it has begun waits until it is whole.
struct CopyHold {
    std::mutex mutex;
    std::condition_variable changed;
    bool holdBegun = false; // where the copy is held: at its start, or once begun
    bool held = false;
    bool released = false;
    bool settleWaits = false;
};
CopyHold g_hold;

void HoldCopy(bool begun) {
    if (begun != g_hold.holdBegun) return;
    std::unique_lock<std::mutex> lock(g_hold.mutex);
    g_hold.held = true;
    g_hold.changed.notify_all();
    g_hold.changed.wait(lock, [] { return g_hold.released; });
}

void SettleWaits() {
    std::lock_guard<std::mutex> lock(g_hold.mutex);
    g_hold.settleWaits = true;
    g_hold.changed.notify_all();
}

TEST(OutputFaults, AnEndingHandlerAndAnInPlaceCopyAgree) {
    const std::string document = PiecesOf(100 * 1024);
    for (const bool begun : {false, true}) {
        SCOPED_TRACE(begun ? "the copy has begun" : "the copy is about to begin");
        TempDir dir;
        const auto out = dir.File("out.json", "old content");
        testing::fs::create_hard_link(out, dir / "other.json");
        {
            std::lock_guard<std::mutex> lock(g_hold.mutex);
            g_hold.holdBegun = begun;
            g_hold.held = g_hold.released = g_hold.settleWaits = false;
        }
        InPlaceTestSeams = InPlaceSeams{&HoldCopy, &SettleWaits};
        SystemError error = 0;
        std::unique_ptr<OutputFile> file = OpenReplacingOutputFile(Text(out), error);
        ASSERT_TRUE(file) << SystemErrorText(error);
        ASSERT_TRUE(file->Write(document.data(), document.size(), error));
        bool finished = false;
        std::thread copying([&] { finished = file->Close(error); });
        {
            std::unique_lock<std::mutex> lock(g_hold.mutex);
            g_hold.changed.wait(lock, [] { return g_hold.held; });
        }
        // The handler, on a thread of its own, as a console handler runs;
        // what the file holds the moment it is done, when the process ends.
        bool settled = false;
        std::string atTheEnd;
        std::thread handler([&] {
            SettlePendingOutput();
            atTheEnd = ReadBytes(dir / "other.json");
            std::lock_guard<std::mutex> lock(g_hold.mutex);
            settled = true;
            g_hold.changed.notify_all();
        });
        bool settledWhileHeld = false;
        {
            std::unique_lock<std::mutex> lock(g_hold.mutex);
            g_hold.changed.wait(lock, [&] { return settled || (begun && g_hold.settleWaits); });
            settledWhileHeld = settled;
            g_hold.released = true;
            g_hold.changed.notify_all();
        }
        handler.join();
        copying.join();
        InPlaceTestSeams = InPlaceSeams{};
        InPlaceCopies.Reopen();
        if (begun) {
            EXPECT_FALSE(settledWhileHeld) << "the handler did not wait for the copy under way";
            EXPECT_TRUE(finished) << SystemErrorText(error);
            EXPECT_TRUE(atTheEnd == document)
                << atTheEnd.size() << " bytes when the handler was done";
        } else {
            EXPECT_FALSE(finished) << "a copy began after the handler had looked";
            // Told by size: the document itself says nothing.
            EXPECT_TRUE(atTheEnd == "old content") << atTheEnd.size() << " bytes at the end";
            const std::string after = ReadBytes(dir / "other.json");
            EXPECT_TRUE(after == "old content") << after.size() << " bytes afterwards";
        }
    }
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

// Runs fn in a child process: its exit code is fn's result.
int InChild(const std::function<int()>& fn) {
    const pid_t pid = fork();
    if (pid < 0) return 70;
    if (pid == 0) _exit(fn());
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 70;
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

// Every kind of OUTPUT against every stage at which its document can fail:
// afterwards OUTPUT holds its old bytes or the whole new document (into
// standard output, what went out before the failure), and nothing is left
// beside it. The document is the companion's, in two pieces: the root's,
// and a piece handed on from it, which waits in the scratch file (nothing
// is held in memory) until the root's text reaches its place.

enum class Kind { NewFile, Replaced, HardLinked, InRootsFolder, DanglingLink, StandardOutput };
enum class Stage { Open, Write, ScratchWrite, ScratchRead, NotWhole, Close, Memory, None };

void PrintTo(Kind k, std::ostream* os);
void PrintTo(Stage s, std::ostream* os);

const char* KindName(Kind k) {
    static const char* const names[] = {"NewFile",       "ReplacedFile", "HardLinked",
                                        "InRootsFolder", "DanglingLink", "StandardOutput"};
    return names[static_cast<int>(k)];
}

const char* StageName(Stage s) {
    static const char* const names[] = {"Open",     "Write", "ScratchWrite", "ScratchRead",
                                        "NotWhole", "Close", "OutOfMemory",  "Whole"};
    return names[static_cast<int>(s)];
}

void PrintTo(Kind k, std::ostream* os) { *os << KindName(k); }
void PrintTo(Stage s, std::ostream* os) { *os << StageName(s); }

// The stages after which the document is whole all the same: text the
// scratch file cannot take waits in memory.
bool WrittenAfter(Stage s) { return s == Stage::ScratchWrite || s == Stage::None; }

// Between the writer and the real file: its writes fail, or run out of
// memory, once kFailAt bytes have gone through; its close fails before the
// real file is finished, which is then destroyed unfinished, as memory
// running out leaves it.
class Injected final : public OutputFile {
public:
    static constexpr std::size_t kFailAt = 20 * 1024;
    Injected(std::unique_ptr<OutputFile> real, Stage stage)
        : real_(std::move(real)), stage_(stage) {}
    bool Write(const char* data, std::size_t n, SystemError& error) override {
        if ((stage_ == Stage::Write || stage_ == Stage::Memory) && written_ + n > kFailAt) {
            if (stage_ == Stage::Memory) throw std::bad_alloc();
            error = kInjectedError;
            return false;
        }
        written_ += n;
        return real_->Write(data, n, error);
    }
    bool Close(SystemError& error) override {
        if (stage_ != Stage::Close) return real_->Close(error);
        real_.reset();
        error = kInjectedError;
        return false;
    }
    void Abandon() override { real_->Abandon(); }

private:
    std::unique_ptr<OutputFile> real_;
    const Stage stage_;
    std::size_t written_ = 0;
};

// The scratch file between its space and the real one: its writes or its
// reads fail, and the attempts are counted, so that a row knows it met
// the scratch file.
struct ScratchFaults {
    bool failWrites = false;
    bool failReads = false;
    int writes = 0;
    int reads = 0;
};
ScratchFaults g_scratch;

class FaultyScratch final : public ScratchFile {
public:
    explicit FaultyScratch(std::unique_ptr<ScratchFile> real) : real_(std::move(real)) {}
    bool Write(std::uint64_t at, const char* data, std::size_t n, SystemError& error) override {
        ++g_scratch.writes;
        if (!g_scratch.failWrites) return real_->Write(at, data, n, error);
        error = kInjectedError;
        return false;
    }
    bool Read(std::uint64_t at, char* data, std::size_t n, SystemError& error) override {
        ++g_scratch.reads;
        if (!g_scratch.failReads) return real_->Read(at, data, n, error);
        error = kInjectedError;
        return false;
    }
    bool GiveBack(std::uint64_t at, std::uint64_t n) override { return real_->GiveBack(at, n); }
    bool Cut(std::uint64_t size) override { return real_->Cut(size); }

private:
    std::unique_ptr<ScratchFile> real_;
};

std::unique_ptr<ScratchFile> OpenFaultyScratch(std::u16string_view outputPath, ScratchPlace place,
                                               std::u16string& folder, SystemError& error) {
    std::unique_ptr<ScratchFile> real = OpenScratchFile(outputPath, place, folder, error);
    if (!real) return nullptr;
    return std::make_unique<FaultyScratch>(std::move(real));
}

struct Parts {
    std::string head = PiecesOf(10 * 1024);
    std::string handed = PiecesOf(64 * 1024);
    std::string tail = PiecesOf(5 * 1024);
    // A handed piece's text comes after a comma.
    std::string Whole() const { return head + "," + handed + tail; }
};

// Writes the parts as the companion's document does: the handed piece's
// text sealed while the root's is still before it, so that it waits in the
// scratch file; the handed piece left unfinished when the document is not
// to be whole. The failure the writer ends with.
OutputFailure WriteParts(OutputFile& file, std::u16string_view scratchNear, const Parts& parts,
                         bool whole) {
    BufferedWriter writer(file);
    {
        StreamedDocument document(writer, 0, 0, scratchNear);
        document.Start(false);
        Piece* root = document.NewPiece();
        Piece* handed = document.NewPiece();
        std::string text = parts.handed;
        document.Seal(*handed, text);
        text = parts.head;
        document.Holes(*root, text, {handed});
        text.clear();
        if (whole) document.Finish(*handed, text);
        text = parts.tail;
        document.Finish(*root, text);
        document.Complete();
    }
    return writer.Finish();
}

// One row's export, in the process (or child) that runs it: 0 when it went
// as the stage says, else a code for the parent to tell.
int ExportRow(const testing::fs::path& out, Kind kind, Stage stage, const Parts& parts) {
    g_scratch = ScratchFaults{};
    g_scratch.failWrites = stage == Stage::ScratchWrite;
    g_scratch.failReads = stage == Stage::ScratchRead;
    const ScratchFileOpener systemScratch = OpenScratch;
    OpenScratch = &OpenFaultyScratch;
    struct Restore {
        ScratchFileOpener opener;
        ~Restore() { OpenScratch = opener; }
    } restore{systemScratch};
    SystemError error = 0;
    std::unique_ptr<OutputFile> real = kind == Kind::StandardOutput
                                           ? OpenStandardOutput(u"-", error)
                                           : OpenReplacingOutputFile(Text(out), error);
    if (!real) return stage == Stage::Open ? 0 : 10;
    if (stage == Stage::Open) return 11;
    auto file = std::make_unique<Injected>(std::move(real), stage);
    OutputFailure failure;
    try {
        failure = WriteParts(*file, Text(out), parts, stage != Stage::NotWhole);
    } catch (const std::bad_alloc&) {
        return stage == Stage::Memory ? 0 : 12;
    }
    if (stage == Stage::Memory) return 13;
    if ((failure.stage == OutputStage::None) != WrittenAfter(stage)) return 14;
    if (stage == Stage::ScratchWrite && g_scratch.writes == 0) return 15;
    if (stage == Stage::ScratchRead && g_scratch.reads == 0) return 16;
    return 0;
}

class EveryKindAndStage : public ::testing::TestWithParam<std::tuple<Kind, Stage>> {};

TEST_P(EveryKindAndStage, LeavesTheOldBytesOrTheWholeDocument) {
    const Kind kind = std::get<0>(GetParam());
    const Stage stage = std::get<1>(GetParam());
    const Parts parts;
    const std::string old = "old content";
    TempDir dir;
    testing::fs::path folder = dir.path();
    testing::fs::path out = dir / "out.json";
    testing::fs::path holds = out; // where the bytes end up
    std::vector<std::string> names;
    switch (kind) {
    case Kind::NewFile:
        break;
    case Kind::Replaced:
        dir.File("out.json", old);
        names = {"out.json"};
        break;
    case Kind::HardLinked:
        dir.File("out.json", old);
        testing::fs::create_hard_link(out, dir / "other.json");
        names = {"other.json", "out.json"};
        break;
    case Kind::InRootsFolder:
#ifdef _WIN32
        GTEST_SKIP() << "Wine runs the tests as root, who may make a file in any folder: no "
                        "folder here refuses a new file to a file it lets be written";
#else
        folder = dir.Folder("locked");
        out = holds = folder / "out.json";
        dir.File("locked/out.json", old);
        testing::fs::permissions(out, testing::fs::perms(0666));
        // Root's folder for another user; the user's own read-only one otherwise.
        testing::fs::permissions(folder, testing::fs::perms(geteuid() == 0 ? 0755 : 0555));
        names = {"out.json"};
#endif
        break;
    case Kind::DanglingLink:
#ifdef _WIN32
        GTEST_SKIP() << "no symbolic link a Windows program under Wine here follows";
#else
        testing::fs::create_symlink("target.json", out);
        holds = dir / "target.json";
        names = {"out.json"};
#endif
        break;
    case Kind::StandardOutput:
        // As a shell's > leaves it: empty.
        dir.File("out.json", "");
        names = {"out.json"};
        break;
    }
    int code = 0;
#ifdef _WIN32
    // The open that writes is refused by another program's holding the
    // file without sharing it for writing, and standard output by none.
    HANDLE held = INVALID_HANDLE_VALUE;
    const HANDLE standard = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE given = INVALID_HANDLE_VALUE;
    if (stage == Stage::Open && kind == Kind::NewFile)
        GTEST_SKIP() << "no folder here refuses a new name to the root that Wine runs the "
                        "tests as";
    if (stage == Stage::Open && kind != Kind::StandardOutput)
        held = CreateFileW(out.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (kind == Kind::StandardOutput) {
        given = stage == Stage::Open ? INVALID_HANDLE_VALUE
                                     : CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                                   nullptr, OPEN_EXISTING, 0, nullptr);
        SetStdHandle(STD_OUTPUT_HANDLE, given);
    }
    code = ExportRow(out, kind, stage, parts);
    if (kind == Kind::StandardOutput) {
        SetStdHandle(STD_OUTPUT_HANDLE, standard);
        if (given != INVALID_HANDLE_VALUE) CloseHandle(given);
    }
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
#else
    const bool lockedOut = kind == Kind::InRootsFolder && geteuid() == 0;
    // In a process of its own: as another user, with standard output on
    // OUTPUT, with OUTPUT's folder read-only (an open that writes refused,
    // whoever asks) or standard output closed.
    const auto row = [&]() -> int {
        if (kind == Kind::StandardOutput) {
            close(STDOUT_FILENO);
            if (stage != Stage::Open && open(out.c_str(), O_WRONLY | O_TRUNC) != STDOUT_FILENO)
                return 20;
        }
        if (stage == Stage::Open && kind != Kind::StandardOutput &&
            (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
             mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
                 0))
            return 77;
        if (lockedOut && (setgid(65534) != 0 || setuid(65534) != 0)) return 77;
        return ExportRow(out, kind, stage, parts);
    };
    code =
        stage == Stage::Open && kind != Kind::StandardOutput ? InPrivateMounts(row) : InChild(row);
    if (code == 77)
        GTEST_SKIP() << "no private read-only mount, or no other user, can be had here (needs "
                        "root or user namespaces)";
#endif
    EXPECT_EQ(code, 0) << "10: not opened, 11: opened where it should not be, 12 and 13: ran out "
                          "of memory where it should not or did not, 14: written where it "
                          "should not be, or not written, 15 and 16: the scratch file was not "
                          "met, 20: no standard output";
    const std::string whole = parts.Whole();
    const bool exists = testing::fs::exists(holds);
    const std::string now = exists ? ReadBytes(holds) : std::string();
    std::vector<std::string> after = names;
    if (kind == Kind::StandardOutput) {
        // Not taken back: what went out before the failure, all of it when
        // the failure came after the last byte.
        if (WrittenAfter(stage) || stage == Stage::Close) {
            EXPECT_TRUE(now == whole) << now.size() << " bytes, expected " << whole.size();
        } else {
            EXPECT_LT(now.size(), whole.size());
            EXPECT_TRUE(whole.compare(0, now.size(), now) == 0) << "not the document's start";
        }
    } else if (WrittenAfter(stage)) {
        EXPECT_TRUE(now == whole) << now.size() << " bytes, expected the document's "
                                  << whole.size();
        if (kind == Kind::NewFile) after = {"out.json"};
        if (kind == Kind::HardLinked) {
            EXPECT_TRUE(ReadBytes(dir / "other.json") == whole);
        }
    } else if (kind == Kind::NewFile || kind == Kind::DanglingLink) {
        EXPECT_FALSE(exists) << "a file was made: " << now.size() << " bytes";
    } else {
        EXPECT_TRUE(now == old) << now.size() << " bytes, not the old ones";
        if (kind == Kind::HardLinked) {
            EXPECT_TRUE(ReadBytes(dir / "other.json") == old);
        }
    }
    if (kind == Kind::DanglingLink && WrittenAfter(stage)) after = {"out.json", "target.json"};
    EXPECT_EQ(Names(folder), after) << "what is left beside OUTPUT";
    if (kind == Kind::DanglingLink) {
        EXPECT_TRUE(testing::fs::is_symlink(out));
    }
}

INSTANTIATE_TEST_SUITE_P(
    OutputFaults, EveryKindAndStage,
    ::testing::Combine(::testing::Values(Kind::NewFile, Kind::Replaced, Kind::HardLinked,
                                         Kind::InRootsFolder, Kind::DanglingLink,
                                         Kind::StandardOutput),
                       ::testing::Values(Stage::Open, Stage::Write, Stage::ScratchWrite,
                                         Stage::ScratchRead, Stage::NotWhole, Stage::Close,
                                         Stage::Memory, Stage::None)),
    [](const ::testing::TestParamInfo<std::tuple<Kind, Stage>>& row) {
        return std::string(KindName(std::get<0>(row.param))) + "_" +
               StageName(std::get<1>(row.param));
    });

} // namespace
} // namespace velmora
