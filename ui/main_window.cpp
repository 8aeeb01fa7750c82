#include "main_window.h"

#include "rules.h"

#include <windowsx.h>

#include <deque>
#include <new>
#include <utility>

namespace velmora::ui {

HINSTANCE g_hinst = nullptr;
bool g_dropRegistered = false;

namespace {

struct Event {
    EventKind kind = EventKind::None;
    int gadget = -1;
    UniqueGlobal files;
};

constexpr wchar_t kMainWindowClass[] = L"VelmoraMainWindow";

// MainWindow, window number 0.
HWND g_mainWindow = nullptr;
// PathField, BrowseButton and SaveButton, indexed by gadget number.
HWND g_gadgets[kGadgetCount] = {};
// The gadget that had the focus when MainWindow was last deactivated.
HWND g_lastFocus = nullptr;
// MainWindow is minimized: its next restore gives the focus back.
bool g_minimized = false;
// Events raised by the window and the drop target, oldest first.
std::deque<Event> g_events;
// The event WaitForEvent returned last; its file list lives until the next call.
Event g_currentEvent;

int GadgetIndex(HWND window) {
    for (int i = 0; i < kGadgetCount; ++i) {
        if (window && g_gadgets[i] == window) return i;
    }
    return -1;
}

// Window procedures must not throw: an event that cannot be queued for want
// of memory is lost.
bool QueueEvent(EventKind kind, int gadget, UniqueGlobal files = {}) noexcept {
    try {
        g_events.push_back(Event{kind, gadget, std::move(files)});
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void OnCommand(HWND, int id, HWND control, UINT code) {
    const int index = GadgetIndex(control);
    if (index < 0 || index != id) return;
    // Every notification of the path field counts; a button only when pressed.
    if (index == kPathFieldId || code == BN_CLICKED) QueueEvent(EventKind::Gadget, index);
}

void OnClose(HWND) {
    // The window stays until shut-down; the loop decides when that is.
    QueueEvent(EventKind::CloseWindow, -1);
}

// Remembers the gadget that has the focus, to give it back later.
void RememberFocus() {
    HWND focus = GetFocus();
    g_lastFocus = GadgetIndex(focus) >= 0 ? focus : nullptr;
}

// The gadget remembered on leaving gets the focus back; false when none can
// take it, and the system then decides.
bool RestoreFocus() {
    if (!g_lastFocus || !IsWindowVisible(g_lastFocus) || !IsWindowEnabled(g_lastFocus))
        return false;
    SetFocus(g_lastFocus);
    return true;
}

void OnActivate(HWND window, UINT state, HWND other, BOOL minimized) {
    QueueEvent(EventKind::Window, -1);
    if (state == WA_INACTIVE) {
        RememberFocus();
    } else if (!minimized && RestoreFocus()) {
        return;
    }
    // With no gadget remembered the focus goes to the window itself.
    FORWARD_WM_ACTIVATE(window, state, other, minimized, DefWindowProcW);
}

void OnMove(HWND window, int x, int y) {
    QueueEvent(EventKind::Window, -1);
    FORWARD_WM_MOVE(window, x, y, DefWindowProcW);
}

// A window minimized while nothing else takes the activation is never
// deactivated, so the gadget is remembered here too.
void OnSysCommand(HWND window, UINT command, int x, int y) {
    if ((command & 0xFFF0) == SC_MINIMIZE) RememberFocus();
    FORWARD_WM_SYSCOMMAND(window, command, x, y, DefWindowProcW);
}

void OnSize(HWND window, UINT state, int cx, int cy) {
    if (state == SIZE_MINIMIZED) {
        if (GadgetIndex(GetFocus()) >= 0) RememberFocus();
        g_minimized = true;
    } else if (g_minimized) {
        // A restore without a new activation gives the focus back here.
        g_minimized = false;
        RestoreFocus();
    }
    QueueEvent(EventKind::Window, -1);
    FORWARD_WM_SIZE(window, state, cx, cy, DefWindowProcW);
}

void OnPaint(HWND window) {
    QueueEvent(EventKind::Window, -1);
    FORWARD_WM_PAINT(window, DefWindowProcW);
}

void OnButtonDown(HWND, BOOL, int, int, UINT) { QueueEvent(EventKind::Window, -1); }

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        HANDLE_MSG(window, WM_COMMAND, OnCommand);
        HANDLE_MSG(window, WM_CLOSE, OnClose);
        HANDLE_MSG(window, WM_ACTIVATE, OnActivate);
        HANDLE_MSG(window, WM_MOVE, OnMove);
        HANDLE_MSG(window, WM_SIZE, OnSize);
        HANDLE_MSG(window, WM_SYSCOMMAND, OnSysCommand);
        HANDLE_MSG(window, WM_PAINT, OnPaint);
        HANDLE_MSG(window, WM_LBUTTONDOWN, OnButtonDown);
        HANDLE_MSG(window, WM_RBUTTONDOWN, OnButtonDown);
        HANDLE_MSG(window, WM_MBUTTONDOWN, OnButtonDown);
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

bool RegisterMainWindowClass() {
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = MainWindowProc;
    windowClass.hInstance = g_hinst;
    windowClass.hIcon = LoadIconW(g_hinst, MAKEINTRESOURCEW(1));
    windowClass.hIconSm = static_cast<HICON>(
        LoadImageW(g_hinst, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                   GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kMainWindowClass;
    // A second window in the same process (the tests) finds it registered.
    return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND CreateGadget(DWORD exStyle, const wchar_t* className, const wchar_t* text, DWORD style, int x,
                  int y, int width, int height, int id) {
    HWND gadget = CreateWindowExW(
        exStyle, className, text, WS_CHILD | WS_VISIBLE | style, x, y, width, height, g_mainWindow,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), g_hinst, nullptr);
    if (gadget) SetWindowFont(gadget, GetStockObject(DEFAULT_GUI_FONT), TRUE);
    return gadget;
}

void MoveFocus(bool backwards) {
    const auto usable = [](const void*, int index) {
        return g_gadgets[index] && IsWindowVisible(g_gadgets[index]) &&
               IsWindowEnabled(g_gadgets[index]);
    };
    const int next =
        NextTabIndex(kGadgetCount, GadgetIndex(GetFocus()), backwards, usable, nullptr);
    if (next < 0) return;
    // Keyboard use shows the focus rectangle, as in a dialog.
    SendMessageW(g_mainWindow, WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS), 0);
    SetFocus(g_gadgets[next]);
    if (next == kPathFieldId) Edit_SetSel(g_gadgets[next], 0, -1);
}

// Tab and Shift+Tab move between the gadgets and Enter presses nothing:
// both keys are taken here, before any gadget sees them as characters.
bool HandleNavigationKey(const MSG& message) {
    if (message.message != WM_KEYDOWN || !g_mainWindow) return false;
    if (message.hwnd != g_mainWindow && !IsChild(g_mainWindow, message.hwnd)) return false;
    if (message.wParam == VK_TAB) {
        MoveFocus(GetKeyState(VK_SHIFT) < 0);
        return true;
    }
    return message.wParam == VK_RETURN;
}

} // namespace

bool OpenMainWindow() {
    if (!RegisterMainWindowClass()) return false;
    RECT frame = {0, 0, kClientWidth, kClientHeight};
    AdjustWindowRectEx(&frame, kMainWindowStyle, FALSE, 0);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    g_mainWindow =
        CreateWindowExW(0, kMainWindowClass, L"Velmora", kMainWindowStyle, CW_USEDEFAULT,
                        CW_USEDEFAULT, width, height, nullptr, nullptr, g_hinst, nullptr);
    if (!g_mainWindow) return false;
    // The whole primary screen, not its work area.
    const int x = CentredPosition(width, GetSystemMetrics(SM_CXSCREEN));
    const int y = CentredPosition(height, GetSystemMetrics(SM_CYSCREEN));
    SetWindowPos(g_mainWindow, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOZORDER);
    ShowWindow(g_mainWindow, SW_SHOWNORMAL);

    const DWORD tabStop = WS_GROUP | WS_TABSTOP;
    g_gadgets[kPathFieldId] = CreateGadget(WS_EX_CLIENTEDGE, L"Edit", L"", tabStop | ES_AUTOHSCROLL,
                                           0, 0, 280, 20, kPathFieldId);
    // 282 + 20 reaches 2 pixels past the client area; they are clipped.
    g_gadgets[kBrowseButtonId] = CreateGadget(0, L"Button", L"...", tabStop | BS_PUSHBUTTON, 282, 0,
                                              20, 20, kBrowseButtonId);
    g_gadgets[kSaveButtonId] =
        CreateGadget(0, L"Button", L"Save", tabStop | BS_PUSHBUTTON, 0, 25, 300, 20, kSaveButtonId);
    return true;
}

void CloseMainWindow() {
    if (g_mainWindow) DestroyWindow(g_mainWindow);
    g_mainWindow = nullptr;
    for (HWND& gadget : g_gadgets) gadget = nullptr;
    g_lastFocus = nullptr;
    g_minimized = false;
    g_events.clear();
    g_currentEvent = Event{};
}

HWND MainWindow() { return g_mainWindow; }

HWND Gadget(int id) { return id >= 0 && id < kGadgetCount ? g_gadgets[id] : nullptr; }

EventKind WaitForEvent() {
    g_currentEvent = Event{};
    if (!g_events.empty()) {
        g_currentEvent = std::move(g_events.front());
        g_events.pop_front();
        return g_currentEvent.kind;
    }
    MSG message;
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) {
        // Asked to quit (or the queue is gone): end like a close request
        // rather than spin on a queue that returns at once.
        g_currentEvent.kind = EventKind::CloseWindow;
        return g_currentEvent.kind;
    }
    if (!HandleNavigationKey(message)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return EventKind::None;
}

int EventGadget() { return g_currentEvent.gadget; }

HGLOBAL EventDropList() { return g_currentEvent.files.Get(); }

std::size_t QueuedEventCount() { return g_events.size(); }

bool QueueDropEvent(void*, UniqueGlobal files) {
    return QueueEvent(EventKind::GadgetDrop, kPathFieldId, std::move(files));
}

} // namespace velmora::ui
