// Helpers for the in-process tests of the window program under Wine: a
// drained event queue, a way to answer modal dialogs from inside their own
// message loop and the answers a save dialog gets, the live window that the
// tests share as their fixture, and temporary folders and files; file lists
// and a data object of our own come from drop_data.h.
#pragma once

#include "actions.h"
#include "drop_data.h"
#include "main_window.h"
#include "printable.h"
#include "win32_handles.h"

#include <commdlg.h>
#include <dlgs.h>
#include <ole2.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace velmora::ui::testing {

using velmora::testing::Printable;

// Takes every queued event and every waiting message; returns the kinds and
// gadgets taken, in order. Never blocks: it stops when nothing is left.
struct TakenEvent {
    EventKind kind;
    int gadget;
};
inline std::vector<TakenEvent> DrainEvents() {
    std::vector<TakenEvent> taken;
    MSG message;
    for (int guard = 0; guard < 10000; ++guard) {
        if (QueuedEventCount() == 0 && !PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE)) break;
        const EventKind kind = WaitForEvent();
        taken.push_back({kind, EventGadget()});
    }
    return taken;
}
inline int CountGadgetEvents(const std::vector<TakenEvent>& taken, int gadget) {
    int count = 0;
    for (const TakenEvent& event : taken)
        count += event.kind == EventKind::Gadget && event.gadget == gadget;
    return count;
}

// Answers modal dialogs from a thread timer, which each dialog's own modal
// loop dispatches: step by step, the first visible dialog of this thread
// whose caption matches the step's (any dialog for an empty caption) is
// handed to that step's answer. A step that finds no dialog within
// timeoutMs closes every dialog of the thread, so a modal call cannot hang
// the test, and the answerer counts as not answered.
class DialogAnswerer {
public:
    using Answer = std::function<void(HWND dialog)>;
    struct Step {
        std::wstring caption;
        Answer answer;
    };
    DialogAnswerer(std::vector<Step> steps, UINT timeoutMs = 15000)
        : steps_(std::move(steps)), timeoutMs_(timeoutMs), deadline_(GetTickCount() + timeoutMs) {
        current_ = this;
        timer_ = SetTimer(nullptr, 0, 50, Tick);
    }
    DialogAnswerer(std::wstring caption, Answer answer, UINT timeoutMs = 15000)
        : DialogAnswerer(std::vector<Step>{{std::move(caption), std::move(answer)}}, timeoutMs) {}
    ~DialogAnswerer() {
        KillTimer(nullptr, timer_);
        current_ = nullptr;
    }
    bool Answered() const { return !timedOut_ && next_ == steps_.size(); }

    static HWND FindDialog(const std::wstring& caption) {
        Search search{&caption, nullptr};
        EnumThreadWindows(GetCurrentThreadId(), Match, reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

private:
    struct Search {
        const std::wstring* caption;
        HWND found;
    };
    static BOOL CALLBACK Match(HWND window, LPARAM context) {
        auto* search = reinterpret_cast<Search*>(context);
        wchar_t className[32] = {}, text[256] = {};
        GetClassNameW(window, className, 32);
        GetWindowTextW(window, text, 256);
        if (IsWindowVisible(window) && std::wcscmp(className, L"#32770") == 0 &&
            (search->caption->empty() || *search->caption == text)) {
            search->found = window;
            return FALSE;
        }
        return TRUE;
    }

    static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
        DialogAnswerer* self = current_;
        if (!self || self->busy_ || self->timedOut_ || self->next_ == self->steps_.size()) return;
        const Step& step = self->steps_[self->next_];
        if (HWND dialog = FindDialog(step.caption)) {
            self->busy_ = true;
            ++self->next_;
            self->deadline_ = GetTickCount() + self->timeoutMs_;
            step.answer(dialog);
            self->busy_ = false;
        } else if (static_cast<LONG>(GetTickCount() - self->deadline_) > 0) {
            self->timedOut_ = true;
            if (HWND any = FindDialog(L"")) PostMessageW(any, WM_CLOSE, 0, 0);
        }
    }

    static inline DialogAnswerer* current_ = nullptr;
    std::vector<Step> steps_;
    UINT timeoutMs_;
    DWORD deadline_;
    std::size_t next_ = 0;
    UINT_PTR timer_ = 0;
    bool timedOut_ = false;
    bool busy_ = false;
};

// The live MainWindow with its gadgets as the program opens them, OLE
// initialised for the drop target and the dialogs, and the window in the
// foreground; what opening it raised is taken, so a test sees only the
// events it causes. Torn down as the program shuts down.
class LiveWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr)));
        oleInitialised_ = true;
        g_hinst = GetModuleHandleW(nullptr);
        ASSERT_TRUE(OpenMainWindow());
        SetForegroundWindow(MainWindow());
        DrainEvents();
    }
    void TearDown() override {
        DisableFolderDrop();
        CloseMainWindow();
        DrainEvents();
        if (oleInitialised_) OleUninitialize();
    }

private:
    bool oleInitialised_ = false;
};

inline std::wstring WindowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), length + 1)));
    return text;
}

// The step that answers the result message box of a save: before is run
// first (inside the box's own message loop), then the box's text goes into
// text and OK is pressed.
inline DialogAnswerer::Step ReadMessage(std::wstring& text, std::function<void()> before = {}) {
    return {L"Velmora", [&text, before](HWND box) {
                if (before) before();
                text = WindowText(GetDlgItem(box, 0xFFFF));
                PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            }};
}

// Wine's ntdll exports its version; Windows' does not.
inline bool RunningUnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The caption of the save dialog that SaveFlow opens, as the answers look
// for it.
inline const std::wstring kSaveCaption = L"Please choose file to save";

// The save dialog confirmed with path typed as its file name.
inline void ConfirmFileName(HWND dialog, const std::wstring& path) {
    SendMessageW(dialog, CDM_SETCONTROLTEXT, cmb13, reinterpret_cast<LPARAM>(path.c_str()));
    SendMessageW(dialog, CDM_SETCONTROLTEXT, edt1, reinterpret_cast<LPARAM>(path.c_str()));
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
}

inline void Cancel(HWND dialog) {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
}

// A fresh empty folder under the temporary folder, without a trailing backslash.
inline std::wstring MakeTempFolder(const wchar_t* name) {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    std::wstring folder =
        std::wstring(base) + L"velmora-ui-" + name + L"-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

inline std::string ReadFileBytes(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace velmora::ui::testing
