// The wait cursor of a save, watched from a second thread while SaveFlow
// runs on the window's thread with the real dialogs: it is up while the
// export runs and gone by the time the message box opens, whether the
// document was written, could not be created, or memory ran out in the
// middle of the walk. The memory comes from an operator new of this
// program's own, so this is a binary of its own.
#include "actions.h"
#include "main_window.h"
#include "win32_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// Allocations of at least this many bytes fail while it is nonzero.
std::atomic<std::size_t> g_failFrom{0};

void* Allocate(std::size_t n) {
    const std::size_t failFrom = g_failFrom.load(std::memory_order_relaxed);
    if (failFrom != 0 && n >= failFrom) throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

} // namespace

// The library's array forms come through these.
void* operator new(std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

namespace velmora::ui {
namespace {

using testing::ConfirmFileName;
using testing::DialogAnswerer;
using testing::kSaveCaption;
using testing::MakeTempFolder;
using testing::ReadFileBytes;

// The cursor of the calling thread, as a thread of its own sees it: the
// cursor belongs to a thread's input state, which the watcher shares once
// its input is attached. Every change is kept, in order.
class CursorWatch {
public:
    CursorWatch() : watched_(GetCurrentThreadId()), thread_([this] { Run(); }) {
        while (!started_) Sleep(1);
    }
    CursorWatch(const CursorWatch&) = delete;
    CursorWatch& operator=(const CursorWatch&) = delete;
    ~CursorWatch() {
        stop_ = true;
        thread_.join();
    }
    bool Attached() const { return attached_; }
    std::vector<HCURSOR> Seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    void Run() {
        // A thread needs a message queue before its input can be attached.
        MSG message;
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
        attached_ = AttachThreadInput(GetCurrentThreadId(), watched_, TRUE) != FALSE;
        started_ = true;
        HCURSOR last = nullptr;
        bool first = true;
        // A sample each millisecond or so: the walks watched take hundreds,
        // and a tighter loop only keeps the wineserver from the thread watched.
        while (attached_ && !stop_) {
            const HCURSOR now = GetCursor();
            if (first || now != last) {
                std::lock_guard<std::mutex> lock(mutex_);
                seen_.push_back(now);
            }
            first = false;
            last = now;
            Sleep(1);
        }
        if (attached_) AttachThreadInput(GetCurrentThreadId(), watched_, FALSE);
    }

    const DWORD watched_;
    std::atomic<bool> started_{false};
    std::atomic<bool> attached_{false};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<HCURSOR> seen_;
    std::thread thread_;
};

// A tree wide enough that its walk lasts long enough to be seen, and whose
// document outgrows the smallest allocation the out-of-memory row fails;
// removed again afterwards.
class WideTree {
public:
    static constexpr int kFolders = 2000;
    WideTree() : root_(MakeTempFolder(L"wide")) {
        for (int i = 0; i < kFolders; ++i) CreateDirectoryW(Folder(i).c_str(), nullptr);
    }
    WideTree(const WideTree&) = delete;
    WideTree& operator=(const WideTree&) = delete;
    ~WideTree() {
        for (int i = 0; i < kFolders; ++i) RemoveDirectoryW(Folder(i).c_str());
        RemoveDirectoryW(root_.c_str());
    }
    const std::wstring& Root() const { return root_; }

private:
    std::wstring Folder(int i) const { return root_ + L"\\folder-" + std::to_wstring(i); }
    std::wstring root_;
};

using WaitCursorTest = testing::LiveWindowTest;

TEST_F(WaitCursorTest, IsShownWhileTheExportRunsAndGoneWhenTheMessageOpens) {
    const HCURSOR wait = LoadCursorW(nullptr, IDC_WAIT);
    const HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
    ASSERT_NE(wait, nullptr);
    const WideTree tree;
    const std::wstring out = MakeTempFolder(L"cursor-out");
    // An output whose name is taken by a folder cannot be created.
    CreateDirectoryW((out + L"\\taken.json").c_str(), nullptr);
    struct Row {
        const char* name;
        std::wstring output;
        std::size_t failFrom;
        const wchar_t* message;
        bool written;
    };
    const std::vector<Row> rows = {
        {"written", out + L"\\tree", 0, L"Done!", true},
        {"cannot be created", out + L"\\taken", 0, L"Error write file!", false},
        {"out of memory during the walk", out + L"\\memory", 16 * 1024, L"Error write file!",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetPathFieldText(Utf16(tree.Root().c_str()));
        SetCursor(arrow);
        CursorWatch watch;
        ASSERT_TRUE(watch.Attached()) << "error " << GetLastError();

        std::wstring message;
        HCURSOR atMessage = wait;
        DialogAnswerer answer({
            {kSaveCaption,
             [&](HWND dialog) {
                 g_failFrom = row.failFrom;
                 ConfirmFileName(dialog, row.output);
             }},
            testing::ReadMessage(message,
                                 [&] {
                                     g_failFrom = 0;
                                     atMessage = GetCursor();
                                 }),
        });
        SaveFlow();
        g_failFrom = 0;
        const HCURSOR after = GetCursor();
        const std::vector<HCURSOR> seen = watch.Seen();

        EXPECT_TRUE(answer.Answered());
        EXPECT_EQ(message, row.message);
        const bool exists =
            GetFileAttributesW((row.output + L".json").c_str()) != INVALID_FILE_ATTRIBUTES;
        if (row.written) {
            EXPECT_NE(ReadFileBytes(row.output + L".json").find("\"folder-1999\" : {}"),
                      std::string::npos);
        } else if (row.failFrom != 0) {
            EXPECT_FALSE(exists) << "out of memory touches no file";
        }

        // The watcher keeps changes only, so one stretch of the wait cursor
        // is one entry, with the cursor from before it on both sides: given
        // back before the message box opened.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), wait), 1) << seen.size() << " cursors seen";
        const auto shown = std::find(seen.begin(), seen.end(), wait);
        if (shown != seen.end() && shown + 1 == seen.end()) {
            ADD_FAILURE() << "the wait cursor stayed";
        } else if (shown != seen.end() && shown != seen.begin()) {
            EXPECT_EQ(shown[1], shown[-1]) << "not the cursor from before";
        }
        EXPECT_NE(atMessage, wait) << "the wait cursor is still up when the message opens";
        EXPECT_NE(after, wait);
    }
}

TEST_F(WaitCursorTest, IsNotShownWhenTheSaveDialogIsCancelled) {
    const HCURSOR wait = LoadCursorW(nullptr, IDC_WAIT);
    SetPathFieldText(Utf16(MakeTempFolder(L"cursor-cancel").c_str()));
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    CursorWatch watch;
    ASSERT_TRUE(watch.Attached()) << "error " << GetLastError();
    DialogAnswerer answer(kSaveCaption, testing::Cancel);
    SaveFlow();
    EXPECT_TRUE(answer.Answered());
    for (HCURSOR seen : watch.Seen()) EXPECT_NE(seen, wait);
}

} // namespace
} // namespace velmora::ui
