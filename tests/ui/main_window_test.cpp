// The live MainWindow read back under Wine: its size, styles and gadgets,
// the events WaitForEvent hands out, and the keyboard.
#include "main_window.h"
#include "rules.h"
#include "win32_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::ui {
namespace {

using testing::CountGadgetEvents;
using testing::DrainEvents;
using testing::TakenEvent;
using testing::WindowText;

// Drives one live window with real Win32 messages and compares what the window, its child controls
// and the event loop report back. A test posts or sends input, then DrainEvents runs the loop
// until the queue is empty and returns the events it took, which the test counts by kind and
// gadget id. Posted input has no effect before that drain, and events left over from an earlier
// step would be counted with the next one, so steps and drains alternate. The keyboard fixture
// built on this one also needs the window to be active and focused.
class MainWindowTest : public testing::LiveWindowTest {
protected:
    static RECT ClientRectOf(HWND gadget) {
        RECT rect;
        GetWindowRect(gadget, &rect);
        // GetWindowRect answers in screen coordinates. The RECT is passed as two POINTs, its top
        // left and bottom right corners, so both are moved into the main window's client
        // coordinates in one call.
        MapWindowPoints(HWND_DESKTOP, MainWindow(), reinterpret_cast<POINT*>(&rect), 2);
        return rect;
    }

    // A key as the system posts it: down, then up, to the focused window.
    static void PostKey(WPARAM key) {
        // The target is chosen when the key is posted, not when it is handled, so a test has to
        // drain between two keys if the first one moves the focus. With no focused window on this
        // thread the main window gets the key.
        HWND focus = GetFocus() ? GetFocus() : MainWindow();
        PostMessageW(focus, WM_KEYDOWN, key, 1);
        // Repeat count 1, bit 30 for a key that was down before and bit 31 for its release, as a
        // real key-up carries them.
        PostMessageW(focus, WM_KEYUP, key, 1 | (1u << 30) | (1u << 31));
    }
};

TEST_F(MainWindowTest, HasTheClientSizeStylesTitleAndPlace) {
    HWND window = MainWindow();
    EXPECT_EQ(WindowText(window), L"Velmora");
    RECT client;
    GetClientRect(window, &client);
    EXPECT_EQ(client.right - client.left, kClientWidth);
    EXPECT_EQ(client.bottom - client.top, kClientHeight);

    // The system adds WS_CLIPSIBLINGS to every top-level window and
    // WS_EX_WINDOWEDGE to every captioned one.
    const DWORD style = static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE));
    // WS_VISIBLE is masked out because it gets its own check below. Any other extra bit, such as
    // WS_THICKFRAME or WS_MAXIMIZEBOX, makes this comparison fail.
    EXPECT_EQ(style & ~(WS_VISIBLE | WS_CLIPSIBLINGS),
              static_cast<DWORD>(WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX))
        << std::hex << style;
    EXPECT_TRUE(style & WS_VISIBLE);
    const DWORD exStyle = static_cast<DWORD>(GetWindowLongW(window, GWL_EXSTYLE));
    EXPECT_EQ(exStyle & ~static_cast<DWORD>(WS_EX_WINDOWEDGE), 0u) << std::hex << exStyle;
    EXPECT_EQ(GetWindow(window, GW_OWNER), nullptr);
    EXPECT_EQ(GetMenu(window), nullptr);

    // The wanted client area grows outwards by the frame and caption, so left and top turn
    // negative and only the differences give the outer size. FALSE means no menu bar, in line with
    // the GetMenu check above.
    RECT frame = {0, 0, kClientWidth, kClientHeight};
    AdjustWindowRectEx(&frame, kMainWindowStyle, FALSE, 0);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    RECT outer;
    GetWindowRect(window, &outer);
    EXPECT_EQ(outer.right - outer.left, width);
    EXPECT_EQ(outer.bottom - outer.top, height);
    // The window is centred on the whole primary screen; the space taken by a taskbar is not left
    // out.
    EXPECT_EQ(outer.left, CentredPosition(width, GetSystemMetrics(SM_CXSCREEN)));
    EXPECT_EQ(outer.top, CentredPosition(height, GetSystemMetrics(SM_CYSCREEN)));
}

TEST_F(MainWindowTest, GadgetsHaveTheirRectanglesStylesIdsAndFont) {
    struct Row {
        int id;
        const wchar_t* className;
        const wchar_t* text;
        RECT rect;
        DWORD style;
        DWORD exStyle;
    };
    // All four bits lie in the high word of the style, which is compared exactly below.
    const DWORD common = WS_CHILD | WS_VISIBLE | WS_GROUP | WS_TABSTOP;
    // The rows must stay in creation order, since the loop checks each gadget against the one
    // before it. Right and bottom are exclusive: the path field is 280 wide, and a gap of 2
    // separates it from the browse button at 282.
    const std::vector<Row> rows = {
        {kPathFieldId, L"Edit", L"", {0, 0, 280, 20}, common | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE},
        {kBrowseButtonId, L"Button", L"...", {282, 0, 302, 20}, common | BS_PUSHBUTTON, 0},
        {kSaveButtonId, L"Button", L"Save", {0, 25, 300, 45}, common | BS_PUSHBUTTON, 0},
    };
    HFONT guiFont = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    HWND previous = nullptr;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        HWND gadget = Gadget(row.id);
        ASSERT_NE(gadget, nullptr);
        EXPECT_EQ(GetParent(gadget), MainWindow());
        EXPECT_EQ(GetDlgCtrlID(gadget), row.id);
        wchar_t className[32] = {};
        GetClassNameW(gadget, className, 32);
        // Window class names ignore case and the system may report another spelling than the one
        // used at creation, so the comparison ignores case too.
        EXPECT_STRCASEEQ(testing::Printable(Utf16(className)).c_str(),
                         testing::Printable(Utf16(row.className)).c_str());
        EXPECT_EQ(WindowText(gadget), row.text);
        const RECT rect = ClientRectOf(gadget);
        EXPECT_EQ(rect.left, row.rect.left);
        EXPECT_EQ(rect.top, row.rect.top);
        EXPECT_EQ(rect.right, row.rect.right);
        EXPECT_EQ(rect.bottom, row.rect.bottom);
        // Low word: the control's own style bits, which the edit control
        // extends by itself (ES_AUTOHSCROLL stays).
        const DWORD style = static_cast<DWORD>(GetWindowLongW(gadget, GWL_STYLE));
        EXPECT_EQ(style & 0xFFFF0000u, row.style & 0xFFFF0000u) << std::hex << style;
        EXPECT_EQ(style & 0xFFFFu & row.style, row.style & 0xFFFFu) << std::hex << style;
        // BS_PUSHBUTTON is 0, so the check above demands nothing of a button's low word. This one
        // demands that it is empty.
        if (row.id != kPathFieldId) {
            EXPECT_EQ(style & 0xFFFFu, 0u)
                << "a plain push button, no BS_NOTIFY or BS_DEFPUSHBUTTON";
        }
        EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(gadget, GWL_EXSTYLE)), row.exStyle);
        // A stock object keeps one handle, so comparing handles is enough. A control that was
        // never given a font answers null here.
        EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(gadget, WM_GETFONT, 0, 0)), guiFont);
        // Creation order is the Z order, which is the Tab order.
        EXPECT_EQ(GetWindow(gadget, GW_HWNDPREV), previous);
        previous = gadget;
    }
    for (int id : {kPathFieldId, kBrowseButtonId, kSaveButtonId})
        EXPECT_NE(GetFocus(), Gadget(id)) << "no gadget has the focus at start";
}

TEST_F(MainWindowTest, WaitForEventReturnsOncePerMessageThatRaisesNoEvent) {
    PostMessageW(MainWindow(), WM_APP, 0, 0);
    PostMessageW(MainWindow(), WM_NULL, 0, 0);
    // A thread message belongs to no window, so dispatching has nowhere to send it, yet it must
    // end one wait like the others.
    PostThreadMessageW(GetCurrentThreadId(), WM_APP + 1, 0, 0);
    const std::vector<TakenEvent> taken = DrainEvents();
    ASSERT_EQ(taken.size(), 3u);
    for (const TakenEvent& event : taken) {
        EXPECT_EQ(event.kind, EventKind::None);
        EXPECT_EQ(event.gadget, -1);
    }
}

TEST_F(MainWindowTest, EachButtonPressIsOneGadgetEvent) {
    // BM_CLICK is sent, not posted: each call returns after the press has been handled. Three
    // events therefore pile up before the loop runs, and the two equal ones at the end must not be
    // merged into one.
    SendMessageW(Gadget(kBrowseButtonId), BM_CLICK, 0, 0);
    SendMessageW(Gadget(kSaveButtonId), BM_CLICK, 0, 0);
    SendMessageW(Gadget(kSaveButtonId), BM_CLICK, 0, 0);
    // Queued events come back oldest first. The display may slip window
    // events (activation, painting) in between at any moment; the presses
    // keep their order among themselves.
    std::vector<int> pressed;
    for (const TakenEvent& event : DrainEvents()) {
        if (event.kind == EventKind::Gadget) pressed.push_back(event.gadget);
    }
    EXPECT_EQ(pressed, (std::vector<int>{kBrowseButtonId, kSaveButtonId, kSaveButtonId}));
}

TEST_F(MainWindowTest, PathFieldNotificationsAndFocusChangesAreGadgetEvents) {
    // One change may bring more than one notification from the edit control, so this test asks for
    // at least one event, not for an exact number.
    SetWindowTextW(Gadget(kPathFieldId), L"C:\\typed");
    EXPECT_GE(CountGadgetEvents(DrainEvents(), kPathFieldId), 1) << "text change";
    SetFocus(Gadget(kPathFieldId));
    EXPECT_GE(CountGadgetEvents(DrainEvents(), kPathFieldId), 1) << "gaining the focus";
    // This single call takes the focus from the field and gives it to the button. Without
    // BS_NOTIFY the button does not report the focus to its parent, so only the field's event may
    // arrive.
    SetFocus(Gadget(kSaveButtonId));
    const std::vector<TakenEvent> taken = DrainEvents();
    EXPECT_GE(CountGadgetEvents(taken, kPathFieldId), 1) << "losing the focus";
    EXPECT_EQ(CountGadgetEvents(taken, kSaveButtonId), 0) << "focus alone presses nothing";
}

TEST_F(MainWindowTest, CloseRequestsQueueACloseEventAndKeepTheWindow) {
    struct Row {
        const char* name;
        UINT message;
        WPARAM wParam;
    };
    // The default handling of SC_CLOSE sends WM_CLOSE, so both rows end on the same path and must
    // give one event, not two.
    const std::vector<Row> rows = {
        {"WM_CLOSE", WM_CLOSE, 0},
        {"close in the system menu", WM_SYSCOMMAND, SC_CLOSE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PostMessageW(MainWindow(), row.message, row.wParam, 0);
        const std::vector<TakenEvent> taken = DrainEvents();
        int closes = 0;
        for (const TakenEvent& event : taken) closes += event.kind == EventKind::CloseWindow;
        EXPECT_EQ(closes, 1);
        EXPECT_TRUE(IsWindow(MainWindow()));
        EXPECT_TRUE(IsWindowVisible(MainWindow()));
    }
    // This has to come last, with the queue already emptied by the rows above, because
    // WaitForEvent is called once and its first answer must be the close.
    PostQuitMessage(0);
    EXPECT_EQ(WaitForEvent(), EventKind::CloseWindow) << "a quit message ends the loop too";
}

// Base of the tests that rely on real activation and focus. They start with the main window
// focused, no gadget focused and no events waiting.
class KeyboardTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        SetActiveWindow(MainWindow());
        SetFocus(MainWindow());
        DrainEvents();
        // A display may refuse activation, which says nothing about the window, so the test is
        // skipped and not failed. TearDown still runs after a skip.
        if (GetActiveWindow() != MainWindow() || GetFocus() != MainWindow())
            GTEST_SKIP() << "the window could not be activated here";
    }
    void TearDown() override {
        // The key state belongs to the thread and outlives the window, so a Shift left down would
        // leak into the next test.
        SetShift(false);
        MainWindowTest::TearDown();
    }
    static void SetShift(bool down) {
        BYTE keys[256];
        // All 256 states are read first so that the other keys keep theirs. The high bit, 0x80,
        // marks a key as down.
        GetKeyboardState(keys);
        keys[VK_SHIFT] = down ? 0x80 : 0;
        SetKeyboardState(keys);
    }
    static int FocusedGadget() {
        for (int id = 0; id < kGadgetCount; ++id)
            if (GetFocus() == Gadget(id)) return id;
        return -1;
    }
};

TEST_F(KeyboardTest, TabAndShiftTabCycleTheGadgetsInCreationOrder) {
    const std::vector<int> forward = {kPathFieldId, kBrowseButtonId, kSaveButtonId, kPathFieldId};
    for (int expected : forward) {
        PostKey(VK_TAB);
        DrainEvents();
        EXPECT_EQ(FocusedGadget(), expected);
    }
    // The forward round ended on the path field, so the first step back already has to wrap to the
    // save button.
    SetShift(true);
    const std::vector<int> backward = {kSaveButtonId, kBrowseButtonId, kPathFieldId, kSaveButtonId};
    for (int expected : backward) {
        PostKey(VK_TAB);
        DrainEvents();
        EXPECT_EQ(FocusedGadget(), expected);
    }
    // The second, fifth and eighth of the eight Tabs were posted to the path field itself.
    EXPECT_EQ(WindowText(Gadget(kPathFieldId)), L"")
        << "no Tab reached the path field as a character";
}

TEST_F(KeyboardTest, ShiftTabFromNothingFocusesTheLastGadget) {
    // Wine sets the key state from the display's keyboard when the display
    // reports a focus change; whatever of that is still on its way is taken
    // before Shift is set, so that it cannot undo it.
    DrainEvents();
    SetShift(true);
    PostKey(VK_TAB);
    DrainEvents();
    EXPECT_EQ(FocusedGadget(), kSaveButtonId);
}

TEST_F(KeyboardTest, TabSkipsADisabledGadget) {
    EnableWindow(Gadget(kBrowseButtonId), FALSE);
    SetFocus(Gadget(kPathFieldId));
    PostKey(VK_TAB);
    DrainEvents();
    EXPECT_EQ(FocusedGadget(), kSaveButtonId);
}

TEST_F(KeyboardTest, EnterPressesNothingWhicheverGadgetHasTheFocus) {
    SetWindowTextW(Gadget(kPathFieldId), L"C:\\x");
    // -1 stands for the main window, with no gadget focused.
    for (int id : {-1, kPathFieldId, kBrowseButtonId, kSaveButtonId}) {
        SCOPED_TRACE(id);
        SetFocus(id < 0 ? MainWindow() : Gadget(id));
        // Takes the events of the text and focus changes, so that only those of Enter are counted
        // below.
        DrainEvents();
        PostKey(VK_RETURN);
        const std::vector<TakenEvent> taken = DrainEvents();
        EXPECT_EQ(CountGadgetEvents(taken, kBrowseButtonId), 0);
        EXPECT_EQ(CountGadgetEvents(taken, kSaveButtonId), 0);
        EXPECT_EQ(WindowText(Gadget(kPathFieldId)), L"C:\\x");
    }
}

TEST_F(KeyboardTest, SpacePressesTheFocusedButtonOnce) {
    for (int id : {kBrowseButtonId, kSaveButtonId}) {
        SCOPED_TRACE(id);
        SetFocus(Gadget(id));
        DrainEvents();
        // A button is armed by the key-down and clicks on the key-up, so the two messages together
        // must make one press.
        PostKey(VK_SPACE);
        const std::vector<TakenEvent> taken = DrainEvents();
        EXPECT_EQ(CountGadgetEvents(taken, id), 1);
        // The sum of both ids less this one is the id of the other button.
        EXPECT_EQ(CountGadgetEvents(taken, kBrowseButtonId + kSaveButtonId - id), 0);
    }
}

TEST_F(KeyboardTest, TheFocusedGadgetIsGivenBackOnActivation) {
    // An unowned window of this same thread, so activation can move away from the main window
    // while GetFocus still sees the result.
    HWND other = CreateWindowExW(0, L"Static", L"other", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50,
                                 nullptr, nullptr, g_hinst, nullptr);
    ASSERT_NE(other, nullptr);
    struct Row {
        const char* name;
        HWND focus;
        HWND expected;
    };
    // The last row checks that a gadget remembered from an earlier row is forgotten once the main
    // window itself had the focus.
    const std::vector<Row> rows = {
        {"save button", Gadget(kSaveButtonId), Gadget(kSaveButtonId)},
        {"path field", Gadget(kPathFieldId), Gadget(kPathFieldId)},
        {"no gadget", MainWindow(), MainWindow()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetActiveWindow(MainWindow());
        SetFocus(row.focus);
        SetActiveWindow(other);
        DrainEvents();
        // Proves that the focus really left; otherwise the check after reactivation would pass
        // without anything being given back.
        EXPECT_NE(GetFocus(), row.focus);
        SetActiveWindow(MainWindow());
        DrainEvents();
        EXPECT_EQ(GetFocus(), row.expected);
    }
    DestroyWindow(other);
}

} // namespace
} // namespace velmora::ui
