// velmora_e2e: drives the real velmora.exe as a user would, with synthetic
// keyboard and mouse input (SendInput), and checks what it shows and writes.
//
//   velmora_e2e SCENARIO VELMORA_EXE WORK_FOLDER
//
// Every wait is bounded. The outcome goes to stdout and to WORK_FOLDER\result
// ("pass", "fail" or "skip: reason"), since a program started inside a Wine
// desktop may have no console; the exit code is 0, 1, or 77 for a skip.
#include <windows.h>
#include <commdlg.h>
#include <ole2.h>

#include "printable.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using velmora::testing::Printable;
using velmora::testing::PrintableBytes;

constexpr int kSkipCode = 77;
constexpr DWORD kStartTimeoutMs = 30000;
constexpr DWORD kDialogTimeoutMs = 20000;
constexpr DWORD kExitTimeoutMs = 10000;
constexpr wchar_t kSaveCaption[] = L"Please choose file to save";

std::wstring g_work;
FILE* g_log = nullptr;
bool g_failed = false;

void Log(const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stdout, "%s\n", line);
    std::fflush(stdout);
    if (g_log) {
        std::fprintf(g_log, "%s\n", line);
        std::fflush(g_log);
    }
}

#define CHECK(condition, ...)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            Log("FAIL %s:%d: %s", __FILE__, __LINE__, #condition);                                 \
            Log(__VA_ARGS__);                                                                      \
            g_failed = true;                                                                       \
        }                                                                                          \
    } while (0)

bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (done()) return true;
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(50);
    }
}

std::wstring WindowText(HWND window) {
    // WM_GETTEXT is marshalled across processes for the standard controls.
    DWORD_PTR length = 0;
    SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length);
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()),
                        SMTO_ABORTIFHUNG, 5000, &copied);
    text.resize(std::min<DWORD_PTR>(copied, length));
    return text;
}

std::wstring ClassName(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

std::string ReadBytes(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteBytes(const std::wstring& path, const std::string& bytes) {
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A folder of the scenario's own in the work folder, new and empty.
std::wstring MakeWorkFolder(const std::wstring& name) {
    const std::wstring path = g_work + L"\\" + name;
    CreateDirectoryW(path.c_str(), nullptr);
    return path;
}

// The expected output for a folder path ending in a backslash (ASCII here)
// and the members of its subfolders: three CR LF lines, the key with its
// backslashes doubled.
std::string ExpectedDocument(const std::wstring& folderPath, const std::string& members) {
    std::string key;
    for (wchar_t c : folderPath) {
        key.push_back(static_cast<char>(c));
        if (c == L'\\') key.push_back('\\');
    }
    return "{\r\n\"" + key + "\": {" + members + "}\r\n}\r\n";
}

std::string ExpectedEmptyDocument(const std::wstring& folderPath) {
    return ExpectedDocument(folderPath, "");
}

// The names in a folder, in the order the system lists them, without "."
// and "..".
std::vector<std::wstring> FolderEntries(const std::wstring& folder, bool foldersOnly = false) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        if (!foldersOnly || (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(name);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return names;
}

std::string Joined(const std::vector<std::wstring>& names) {
    std::string out;
    for (const std::wstring& name : names) {
        if (!out.empty()) out += ", ";
        out += Printable(name);
    }
    return out.empty() ? "(none)" : out;
}

// A folder of a fixture tree, with its key as it must appear in the file
// (escapes written out by hand).
struct FixtureFolder {
    std::wstring name;
    std::string key;
    std::vector<FixtureFolder> children;
};

// The README's example: Alpha (with Docs and src), Beta and Caf\u00E9.
const std::vector<FixtureFolder> kExampleFolders = {
    {L"Alpha", "Alpha", {{L"Docs", "Docs", {}}, {L"src", "src", {}}}},
    {L"Beta", "Beta", {}},
    {L"Caf\u00E9", "Caf\\u00E9", {}},
};

void MakeTree(const std::wstring& path, const std::vector<FixtureFolder>& folders) {
    for (const FixtureFolder& folder : folders) {
        const std::wstring sub = path + L"\\" + folder.name;
        CreateDirectoryW(sub.c_str(), nullptr);
        MakeTree(sub, folder.children);
    }
}

// The members a tree must produce. Siblings come in the order the system
// lists them, which nothing sorts, so that order is taken from the listing.
std::string ExpectedMembers(const std::wstring& path, const std::vector<FixtureFolder>& folders) {
    const std::vector<std::wstring> listed = FolderEntries(path, true);
    CHECK(listed.size() == folders.size(), "the fixture %s holds %s", Printable(path).c_str(),
          Joined(listed).c_str());
    std::string members;
    for (const std::wstring& name : listed) {
        const auto folder =
            std::find_if(folders.begin(), folders.end(),
                         [&](const FixtureFolder& row) { return row.name == name; });
        if (folder == folders.end()) continue;
        if (!members.empty()) members += ',';
        members += "\"" + folder->key + "\" : {" +
                   ExpectedMembers(path + L"\\" + name, folder->children) + "}";
    }
    return members;
}

// ---- input, as the user's keyboard and mouse give it ----------------------

void SendKey(WORD key, bool down) {
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    SendInput(1, &input, sizeof input);
}

void Tap(WORD key) {
    SendKey(key, true);
    Sleep(30);
    SendKey(key, false);
    Sleep(120);
}

void Chord(WORD modifier, WORD key) {
    SendKey(modifier, true);
    Sleep(30);
    Tap(key);
    SendKey(modifier, false);
    Sleep(120);
}

void Type(const std::wstring& text) {
    for (wchar_t c : text) {
        INPUT input[2] = {};
        for (int i = 0; i < 2; ++i) {
            input[i].type = INPUT_KEYBOARD;
            input[i].ki.wScan = c;
            input[i].ki.dwFlags = KEYEVENTF_UNICODE | (i ? KEYEVENTF_KEYUP : 0);
        }
        SendInput(2, input, sizeof input[0]);
        Sleep(15);
    }
    Sleep(150);
}

// Inside a Wine desktop a move is now and then lost to the X pointer's own
// position: it is sent again until the cursor is where it should be.
void MoveMouseTo(POINT point) {
    INPUT input = {};
    input.type = INPUT_MOUSE;
    input.mi.dx = MulDiv(point.x, 65535, GetSystemMetrics(SM_CXSCREEN) - 1);
    input.mi.dy = MulDiv(point.y, 65535, GetSystemMetrics(SM_CYSCREEN) - 1);
    input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    for (int attempt = 0; attempt < 20; ++attempt) {
        SendInput(1, &input, sizeof input);
        Sleep(60);
        POINT cursor;
        GetCursorPos(&cursor);
        if (std::abs(cursor.x - point.x) <= 1 && std::abs(cursor.y - point.y) <= 1) return;
    }
    Log("note: the cursor did not reach %ld,%ld", point.x, point.y);
}

POINT CentreOf(HWND window) {
    RECT rect = {};
    GetWindowRect(window, &rect);
    return POINT{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

void ClickAt(POINT point) {
    MoveMouseTo(point);
    INPUT input[2] = {};
    input[0].type = input[1].type = INPUT_MOUSE;
    input[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    input[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(1, &input[0], sizeof input[0]);
    Sleep(60);
    SendInput(1, &input[1], sizeof input[1]);
    Sleep(200);
}

void Click(HWND window) { ClickAt(CentreOf(window)); }

// The Linux path of a Z: path (Z: is the Linux root under Wine).
std::wstring HostPath(const std::wstring& path) {
    std::wstring host = path.size() > 2 && (path[0] == L'Z' || path[0] == L'z') && path[1] == L':'
                            ? path.substr(2)
                            : path;
    for (wchar_t& c : host)
        if (c == L'\\') c = L'/';
    return host;
}

// Starts a program of the Linux host through Wine's start /unix. That
// returns as soon as the host program is launched, /wait or not, so the
// program runs under a small shell script that leaves its exit status in a
// file once it has ended; that file's path is returned (empty when nothing
// could be started), for FinishHost to wait for.
std::wstring StartHost(const std::wstring& arguments) {
    static int runs = 0;
    const std::wstring script = g_work + L"\\host-run.sh";
    if (!Exists(script) &&
        !WriteBytes(
            script,
            "done=$1\nshift\n\"$@\"\necho $? >\"$done.part\" && mv \"$done.part\" \"$done\"\n")) {
        Log("cannot write %s", Printable(script).c_str());
        return L"";
    }
    const std::wstring done = g_work + L"\\host-run-" + std::to_wstring(++runs) + L".status";
    std::wstring commandLine = L"start.exe /unix /bin/sh \"" + HostPath(script) + L"\" \"" +
                               HostPath(done) + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process)) {
        Log("cannot run %s: error %lu", Printable(arguments).c_str(), GetLastError());
        return L"";
    }
    if (WaitForSingleObject(process.hProcess, 10000) != WAIT_OBJECT_0)
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return done;
}

// Waits for a host program that StartHost started; true when it ended with 0.
bool FinishHost(const std::wstring& done, const std::wstring& arguments) {
    if (done.empty()) return false;
    if (!WaitUntil([&] { return Exists(done); }, 10000)) {
        Log("%s did not finish", Printable(arguments).c_str());
        return false;
    }
    const std::string status = ReadBytes(done);
    DeleteFileW(done.c_str());
    if (status != "0\n")
        Log("%s: exit status %s", Printable(arguments).c_str(), PrintableBytes(status).c_str());
    return status == "0\n";
}

// Runs a program of the Linux host and waits for it. Escape is held through
// the X server this way rather than by SendInput: Wine brings its key state
// back in line with the X keyboard whenever the X focus changes, which would
// let go of a key that X never saw pressed.
bool RunHost(const std::wstring& arguments) { return FinishHost(StartHost(arguments), arguments); }

// ---- the program under test -------------------------------------------------

struct Program {
    PROCESS_INFORMATION process = {};
    HWND window = nullptr;
    HWND field = nullptr;
    HWND browse = nullptr;
    HWND save = nullptr;
};

struct FindContext {
    DWORD processId;
    const wchar_t* className;
    const wchar_t* caption;
    HWND found;
};

BOOL CALLBACK FindTopLevel(HWND window, LPARAM context) {
    auto* find = reinterpret_cast<FindContext*>(context);
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    if (processId != find->processId || !IsWindowVisible(window)) return TRUE;
    if (find->className && ClassName(window) != find->className) return TRUE;
    if (find->caption && WindowText(window) != find->caption) return TRUE;
    find->found = window;
    return FALSE;
}

HWND FindWindowOf(const Program& program, const wchar_t* className, const wchar_t* caption) {
    FindContext find{program.process.dwProcessId, className, caption, nullptr};
    EnumWindows(FindTopLevel, reinterpret_cast<LPARAM>(&find));
    return find.found;
}

BOOL CALLBACK ListTopLevel(HWND window, LPARAM processId) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == static_cast<DWORD>(processId))
        Log("  window %p class '%s' caption '%s' %s", static_cast<void*>(window),
            Printable(ClassName(window)).c_str(), Printable(WindowText(window)).c_str(),
            IsWindowVisible(window) ? "visible" : "hidden");
    return TRUE;
}

HWND WaitForDialog(const Program& program, const wchar_t* caption,
                   DWORD timeoutMs = kDialogTimeoutMs) {
    HWND dialog = nullptr;
    WaitUntil([&] { return (dialog = FindWindowOf(program, L"#32770", caption)) != nullptr; },
              timeoutMs);
    if (!dialog && caption) {
        Log("no dialog '%s'; the program's windows:", Printable(caption).c_str());
        EnumWindows(ListTopLevel, static_cast<LPARAM>(program.process.dwProcessId));
    }
    return dialog;
}

GUITHREADINFO ThreadInfo(const Program& program) {
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(program.process.dwThreadId, &info);
    return info;
}

// Starts the program in `directory` (the work folder when empty) and waits
// for its window.
bool Start(const std::wstring& exe, Program& program, const std::wstring& directory = L"") {
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    std::wstring commandLine = L"\"" + exe + L"\"";
    if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        directory.empty() ? g_work.c_str() : directory.c_str(), &startup,
                        &program.process)) {
        Log("cannot start %s: error %lu", Printable(exe).c_str(), GetLastError());
        return false;
    }
    WaitForInputIdle(program.process.hProcess, kStartTimeoutMs);
    if (!WaitUntil(
            [&] {
                return (program.window = FindWindowOf(program, L"VelmoraMainWindow", L"Velmora")) !=
                       nullptr;
            },
            kStartTimeoutMs)) {
        Log("the window did not appear");
        return false;
    }
    program.field = GetDlgItem(program.window, 0);
    program.browse = GetDlgItem(program.window, 1);
    program.save = GetDlgItem(program.window, 2);
    if (!program.field || !program.browse || !program.save) {
        Log("gadgets missing");
        return false;
    }
    // Activated by being shown; the input below goes to the active window.
    const bool active = WaitUntil([&] { return GetForegroundWindow() == program.window; }, 5000);
    if (!active) Log("note: the window is not in the foreground");
    Sleep(300);
    return true;
}

// Waits for the process to end; kills it when it does not. Returns the
// exit code, or -1 when it had to be killed.
long WaitForExit(Program& program, DWORD timeoutMs = kExitTimeoutMs) {
    if (WaitForSingleObject(program.process.hProcess, timeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(program.process.hProcess, 99);
        WaitForSingleObject(program.process.hProcess, 5000);
        return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(program.process.hProcess, &code);
    return static_cast<long>(code);
}

bool Running(const Program& program) {
    return WaitForSingleObject(program.process.hProcess, 0) == WAIT_TIMEOUT;
}

void HoldEscape(bool down) {
    RunHost(down ? L"/usr/bin/xdotool keydown Escape" : L"/usr/bin/xdotool keyup Escape");
}

// Escape held down until the program has ended (or a bound has passed),
// with the mouse moving over the window so that messages keep reaching it.
long HoldEscapeUntilExit(Program& program) {
    HoldEscape(true);
    const POINT centre = CentreOf(program.window);
    WaitUntil(
        [&] {
            MoveMouseTo(POINT{centre.x + static_cast<LONG>(GetTickCount() % 7), centre.y});
            return !Running(program);
        },
        kExitTimeoutMs);
    HoldEscape(false);
    if (Running(program)) {
        Log("still running after Escape: window %s, %s, %s",
            IsWindow(program.window) ? "exists" : "gone",
            GetForegroundWindow() == program.window ? "in the foreground" : "not in the foreground",
            IsWindowEnabled(program.window) ? "enabled" : "disabled");
    }
    return WaitForExit(program, 2000);
}

// Every scenario ends the way a user ends the program: with Escape.
void EndProgram(Program& program) {
    const long code = Running(program) ? HoldEscapeUntilExit(program) : WaitForExit(program, 0);
    CHECK(code == 0, "exit code %ld (-1: still running)", code);
}

// A PNG of the screen around the window (margin pixels on each side), for a
// person to look at, taken from the X server: copying the screen through
// GDI misses windows that Wine draws elsewhere (the folder browser's tree
// comes out black).
void Screenshot(HWND window, const std::wstring& name, int margin = 20) {
    // Time for the window to paint itself (a folder tree fills in late).
    Sleep(1000);
    RECT rect;
    GetWindowRect(window, &rect);
    InflateRect(&rect, margin, margin);
    rect.left = std::max(0L, rect.left);
    rect.top = std::max(0L, rect.top);
    const std::wstring path = HostPath(g_work + L"\\" + name + L".png");
    const std::wstring geometry = std::to_wstring(rect.right - rect.left) + L"x" +
                                  std::to_wstring(rect.bottom - rect.top) + L"+" +
                                  std::to_wstring(rect.left) + L"+" + std::to_wstring(rect.top);
    // The Wine desktop is the X root's top left corner, so the coordinates agree.
    if (RunHost(L"/usr/bin/import -window root -crop " + geometry + L" +repage \"" + path + L"\""))
        Log("screenshot: %s", Printable(path).c_str());
}

// Presses Save and waits for the save dialog to come up and take the
// keyboard; null (and a failed check) when it does not appear.
HWND PressSave(const Program& program) {
    Click(program.save);
    HWND dialog = WaitForDialog(program, kSaveCaption);
    CHECK(dialog != nullptr, "the save dialog did not appear");
    if (dialog) WaitUntil([&] { return GetForegroundWindow() == dialog; }, 5000);
    return dialog;
}

// Cancels a dialog with the mouse, as Escape would also reach the event loop,
// and waits for it to go; `what` names it when it stays.
void CancelDialog(HWND dialog, const char* what) {
    Click(GetDlgItem(dialog, IDCANCEL));
    CHECK(WaitUntil([&] { return !IsWindow(dialog); }, kDialogTimeoutMs), "%s stayed", what);
}

// Pastes text into the path field through the clipboard, as a user does
// with Ctrl+V after clicking into it and selecting what it held.
bool PasteIntoField(const Program& program, const std::wstring& text) {
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!memory) return false;
    std::memcpy(GlobalLock(memory), text.c_str(), bytes);
    GlobalUnlock(memory);
    if (!OpenClipboard(nullptr)) {
        GlobalFree(memory);
        return false;
    }
    EmptyClipboard();
    // On success the clipboard owns the memory.
    const bool placed = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
    CloseClipboard();
    if (!placed) {
        GlobalFree(memory);
        return false;
    }
    Click(program.field);
    Chord(VK_CONTROL, 'A');
    Chord(VK_CONTROL, 'V');
    return true;
}

// Types text into the path field after clicking into it, as a user does.
void TypeIntoField(const Program& program, const std::wstring& text) {
    Click(program.field);
    Chord(VK_CONTROL, 'A');
    Type(text);
}

// The number of the gadget that has the keyboard focus, or -1.
int FocusedGadget(const Program& program) {
    HWND focus = ThreadInfo(program).hwndFocus;
    for (int id = 0; id < 3; ++id)
        if (focus == GetDlgItem(program.window, id)) return id;
    return -1;
}

// Where the program's activation and keyboard focus are, for a log.
std::string Describe(const Program& program) {
    const GUITHREADINFO info = ThreadInfo(program);
    const auto name = [&](HWND window) -> std::string {
        if (!window) return "none";
        if (window == program.window) return "the window";
        const int gadget = GetDlgCtrlID(window);
        if (GetParent(window) == program.window) return "gadget " + std::to_string(gadget);
        return "class " + Printable(ClassName(window));
    };
    return "active " + name(info.hwndActive) + ", focus " + name(info.hwndFocus) + ", foreground " +
           name(GetForegroundWindow()) + (IsIconic(program.window) ? ", minimized" : "");
}

// Whether the program's thread still takes messages.
bool Answers(const Program& program) {
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(program.window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &result) != 0;
}

BOOL CALLBACK FindOtherDialog(HWND window, LPARAM context) {
    auto* find = reinterpret_cast<FindContext*>(context);
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    if (processId != find->processId || window == find->found || !IsWindowVisible(window) ||
        ClassName(window) != L"#32770")
        return TRUE;
    find->found = window;
    return FALSE;
}

// A visible dialog of the program other than `except`.
HWND DialogOtherThan(const Program& program, HWND except) {
    FindContext find{program.process.dwProcessId, nullptr, nullptr, except};
    EnumWindows(FindOtherDialog, reinterpret_cast<LPARAM>(&find));
    return find.found == except ? nullptr : find.found;
}

// Presses Save, names `typed` in the save dialog and confirms it, then takes
// the next dialog the program shows: that must be the message box, whose
// text is returned after it has been dismissed ("" when none came). A
// question in between (whether to replace a file, say) fails the scenario
// and is answered with Yes. With `screenshots`, the save dialog and the
// message are photographed on the way, with `margin` pixels around them.
// The hooks run just before the name is confirmed and as soon as the
// message has appeared.
struct SaveHooks {
    std::function<void()> beforeConfirm;
    std::function<void()> onMessage;
};
std::wstring SaveAs(const Program& program, const std::wstring& typed, bool screenshots = false,
                    int margin = 20, const SaveHooks& hooks = {}) {
    HWND dialog = PressSave(program);
    if (!dialog) return L"";
    if (screenshots) Screenshot(dialog, L"save-dialog", margin);
    Type(typed);
    if (hooks.beforeConfirm) hooks.beforeConfirm();
    Tap(VK_RETURN);
    HWND next = nullptr;
    WaitUntil([&] { return (next = DialogOtherThan(program, dialog)) != nullptr; },
              kDialogTimeoutMs);
    if (next && hooks.onMessage) hooks.onMessage();
    if (next && WindowText(next) != L"Velmora") {
        CHECK(false, "a question came before the message: '%s' '%s'",
              Printable(WindowText(next)).c_str(),
              Printable(WindowText(GetDlgItem(next, 0xFFFF))).c_str());
        Screenshot(next, L"question");
        Click(GetDlgItem(next, IDYES));
        next = WaitForDialog(program, L"Velmora");
    }
    CHECK(next != nullptr, "no message box after saving to '%s'", Printable(typed).c_str());
    if (!next) return L"";
    const std::wstring text = WindowText(GetDlgItem(next, 0xFFFF));
    if (screenshots) Screenshot(next, L"message", margin);
    WaitUntil([&] { return GetForegroundWindow() == next; }, 5000);
    Tap(VK_RETURN);
    CHECK(WaitUntil([&] { return !IsWindow(next); }, kDialogTimeoutMs), "the message box stayed");
    return text;
}

// Escape down and up in one SendInput call: both reach the key state before
// the dialog takes the key-down, so the key is up again before the dialog
// has returned, as after a quick press.
void TapEscapeAtOnce() {
    INPUT input[2] = {};
    for (int i = 0; i < 2; ++i) {
        input[i].type = INPUT_KEYBOARD;
        input[i].ki.wVk = VK_ESCAPE;
        input[i].ki.wScan = static_cast<WORD>(MapVirtualKeyW(VK_ESCAPE, MAPVK_VK_TO_VSC));
        input[i].ki.dwFlags = i ? KEYEVENTF_KEYUP : 0;
    }
    SendInput(2, input, sizeof input[0]);
}

// Starts the program (in `directory`, as Start does), hands it to `use`,
// and then ends it as a user does, with Escape; a program that `use` has
// already ended is only checked for its exit code. The scenario's result:
// 0 when no check failed.
int WithProgram(const std::wstring& exe, const std::function<void(Program&)>& use,
                const std::wstring& directory = L"") {
    Program program;
    if (!Start(exe, program, directory)) {
        g_failed = true;
        return 1;
    }
    use(program);
    EndProgram(program);
    return g_failed ? 1 : 0;
}

// ---- scenarios ---------------------------------------------------------------

// Type a folder, press Save, answer the real save dialog, see "Done!" and
// compare the written file byte for byte.
int SaveScenario(const std::wstring& exe) {
    const std::wstring folder = MakeWorkFolder(L"E");
    const std::wstring output = g_work + L"\\tree";
    return WithProgram(exe, [&](Program& program) {
        TypeIntoField(program, folder);
        CHECK(WindowText(program.field) == folder, "field holds '%s'",
              Printable(WindowText(program.field)).c_str());
        Screenshot(program.window, L"window");
        // Without ".json": the program appends it.
        const std::wstring message = SaveAs(program, output, true);
        CHECK(message == L"Done!", "message '%s'", Printable(message).c_str());
        const std::string expected = ExpectedEmptyDocument(folder + L"\\");
        const std::string written = ReadBytes(output + L".json");
        CHECK(written == expected, "file\n  expected %s\n  actual   %s",
              PrintableBytes(expected).c_str(), PrintableBytes(written).c_str());
        CHECK(!Exists(output), "a file without the extension was written too");
        CHECK(WindowText(program.field) == folder, "the field changed");
    });
}

// The README's example, photographed for it: C:\Projects with Alpha (Docs
// and src), Beta and Caf\u00E9 and a file, typed and saved; the pictures of
// the window, the save dialog, "Done!" and the folder browser, each cut to
// the window itself.
int ReadmeScenario(const std::wstring& exe) {
    const std::wstring folder = L"C:\\Projects";
    CreateDirectoryW(folder.c_str(), nullptr);
    MakeTree(folder, kExampleFolders);
    WriteBytes(folder + L"\\notes.txt", "notes\r\n");
    const std::string expected =
        ExpectedDocument(folder + L"\\", ExpectedMembers(folder, kExampleFolders));
    const std::wstring output = g_work + L"\\projects";
    return WithProgram(exe, [&](Program& program) {
        TypeIntoField(program, folder);
        Screenshot(program.window, L"window", 0);
        const std::wstring message = SaveAs(program, output, true, 0);
        CHECK(message == L"Done!", "message '%s'", Printable(message).c_str());
        const std::string written = ReadBytes(output + L".json");
        CHECK(written == expected, "file\n  expected %s\n  actual   %s",
              PrintableBytes(expected).c_str(), PrintableBytes(written).c_str());
        WaitUntil([&] { return GetForegroundWindow() == program.window; }, 5000);
        Click(program.browse);
        HWND browser = WaitForDialog(program, nullptr);
        CHECK(browser != nullptr, "no folder browser");
        if (browser) {
            Screenshot(browser, L"folder-browser", 0);
            CancelDialog(browser, "the browser");
        }
    });
}

// Cancelling the save dialog writes nothing and shows nothing.
int CancelScenario(const std::wstring& exe) {
    const std::wstring output = g_work + L"\\cancelled.json";
    return WithProgram(exe, [&](Program& program) {
        TypeIntoField(program, g_work);
        HWND dialog = PressSave(program);
        if (dialog) {
            Type(output);
            CancelDialog(dialog, "the dialog");
        }
        CHECK(WaitForDialog(program, nullptr, 1500) == nullptr,
              "a dialog or message appeared after the cancel");
        CHECK(!Exists(output), "a file was written");
        CHECK(Running(program), "the program ended");
    });
}

// An output file that cannot be created (another program holds it open
// without sharing) gives "Error write file!" and keeps its old content.
int ErrorScenario(const std::wstring& exe) {
    const std::wstring output = g_work + L"\\locked.json";
    const std::string old = "old content\r\n";
    WriteBytes(output, old);
    HANDLE lock = CreateFileW(output.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    CHECK(lock != INVALID_HANDLE_VALUE, "cannot hold the file open");
    WithProgram(exe, [&](Program& program) {
        TypeIntoField(program, g_work);
        const std::wstring message = SaveAs(program, output);
        CHECK(message == L"Error write file!", "message '%s'", Printable(message).c_str());
        CHECK(WindowText(program.field) == g_work, "the field changed");
    });
    CloseHandle(lock);
    CHECK(ReadBytes(output) == old, "old content changed: %s",
          PrintableBytes(ReadBytes(output)).c_str());
    return g_failed ? 1 : 0;
}

// Escape ends the program at once, with a path typed and nothing written.
int EscapeScenario(const std::wstring& exe) {
    return WithProgram(exe, [&](Program& program) { TypeIntoField(program, g_work); });
}

// Alt+F4 and the close command of the window menu end the program with 0.
int CloseScenario(const std::wstring& exe) {
    struct Row {
        const char* name;
        std::function<void(const Program&)> close;
    };
    const std::vector<Row> rows = {
        {"Alt+F4", [](const Program&) { Chord(VK_MENU, VK_F4); }},
        {"close button",
         [](const Program& program) {
             // The caption's close button sits at the top right of the frame.
             RECT rect;
             GetWindowRect(program.window, &rect);
             const int size = GetSystemMetrics(SM_CYCAPTION);
             ClickAt(POINT{rect.right - GetSystemMetrics(SM_CXFRAME) - size / 2,
                           rect.top + GetSystemMetrics(SM_CYFRAME) + size / 2});
         }},
    };
    for (const Row& row : rows) {
        Log("-- %s", row.name);
        WithProgram(exe, [&](Program& program) {
            if (std::strcmp(row.name, "close button") == 0) {
                POINT top = {0, 0};
                ClientToScreen(program.window, &top);
                RECT rect;
                GetWindowRect(program.window, &rect);
                // The scenarios run inside a Wine desktop, which draws captions.
                CHECK(top.y - rect.top >= GetSystemMetrics(SM_CYCAPTION),
                      "the window has no caption");
                Screenshot(program.window, L"window-caption");
            }
            row.close(program);
            // Waited for here, so a close that failed is not covered by the
            // Escape that ends a scenario.
            const long code = WaitForExit(program);
            CHECK(code == 0, "%s: exit code %ld (-1: still running)", row.name, code);
        });
    }
    return g_failed ? 1 : 0;
}

// Enter in the path field (and on the buttons) opens no dialog.
int EnterScenario(const std::wstring& exe) {
    return WithProgram(exe, [&](Program& program) {
        TypeIntoField(program, g_work);
        Tap(VK_RETURN);
        CHECK(WaitForDialog(program, nullptr, 2000) == nullptr,
              "Enter in the path field opened a dialog");
        Tap(VK_TAB);
        Tap(VK_RETURN);
        CHECK(WaitForDialog(program, nullptr, 2000) == nullptr,
              "Enter on the browse button opened a dialog");
        Tap(VK_TAB);
        Tap(VK_RETURN);
        CHECK(WaitForDialog(program, nullptr, 2000) == nullptr,
              "Enter on the save button opened a dialog");
        CHECK(WindowText(program.field) == g_work, "field '%s'",
              Printable(WindowText(program.field)).c_str());
    });
}

// Tab and Shift+Tab cycle the gadgets in creation order; Space presses the
// focused button (the browser opens and is cancelled).
int TabScenario(const std::wstring& exe) {
    return WithProgram(exe, [&](Program& program) {
        const auto focused = [&] { return FocusedGadget(program); };
        CHECK(focused() == -1, "a gadget has the focus at start: %d", focused());
        for (int expected : {0, 1, 2, 0, 1}) {
            Tap(VK_TAB);
            CHECK(focused() == expected, "Tab: expected %d, focused %d", expected, focused());
        }
        for (int expected : {0, 2, 1}) {
            Chord(VK_SHIFT, VK_TAB);
            CHECK(focused() == expected, "Shift+Tab: expected %d, focused %d", expected, focused());
        }
        CHECK(WindowText(program.field).empty(), "a Tab reached the field: '%s'",
              Printable(WindowText(program.field)).c_str());
        // The browse button has the focus: Space presses it.
        Tap(VK_SPACE);
        HWND browser = WaitForDialog(program, nullptr);
        CHECK(browser != nullptr, "Space on the browse button opened no folder browser");
        if (browser) {
            Screenshot(browser, L"folder-browser");
            CancelDialog(browser, "the browser");
        }
        CHECK(WindowText(program.field).empty(), "the cancelled browser changed the field");
        // Switching away and back gives the focus back to the browse button.
        WaitUntil([&] { return GetForegroundWindow() == program.window; }, 5000);
        CHECK(focused() == 1, "after the browser the focus is on %d", focused());
    });
}

// A quick Escape in the save dialog cancels it like its Cancel button: the
// key is up again before the loop looks, so the program goes on running.
int EscapeCancelScenario(const std::wstring& exe) {
    const std::wstring folder = MakeWorkFolder(L"tree");
    const std::wstring outFolder = MakeWorkFolder(L"out");
    return WithProgram(exe, [&](Program& program) {
        TypeIntoField(program, folder);
        HWND dialog = PressSave(program);
        if (dialog) {
            // A name in the box, so that Escape taken as confirming would write it.
            Type(outFolder + L"\\escaped");
            TapEscapeAtOnce();
            const bool closed = WaitUntil([&] { return !IsWindow(dialog); }, kDialogTimeoutMs);
            CHECK(closed, "the dialog stayed after Escape");
            if (!closed) CancelDialog(dialog, "the dialog");
        }
        CHECK(WaitForDialog(program, nullptr, 1500) == nullptr,
              "a dialog or message appeared after Escape");
        Sleep(1000);
        CHECK(Running(program), "the program ended after the dialog's Escape");
        if (!Running(program)) return;
        CHECK(IsWindow(program.window) && IsWindowVisible(program.window), "the window is gone");
        CHECK(Answers(program), "the program takes no messages");
        Screenshot(program.window, L"after-escape");
        CHECK(FolderEntries(outFolder).empty(), "written: %s",
              Joined(FolderEntries(outFolder)).c_str());
        CHECK(FolderEntries(folder).empty(), "written: %s", Joined(FolderEntries(folder)).c_str());
        CHECK(WindowText(program.field) == folder, "the field changed");
        // The next Save works as before.
        Click(program.save);
        dialog = WaitForDialog(program, kSaveCaption);
        CHECK(dialog != nullptr, "a second Save opened no dialog");
        if (dialog) {
            Screenshot(dialog, L"save-dialog-again");
            CancelDialog(dialog, "the second dialog");
        }
    });
}

// ---- the pointer as the X server shows it ----------------------------------

// Reads the X server's pointer image through x_cursor.py, which run_e2e.sh
// names in VELMORA_E2E_TOOLS. The images are what a user of the Wine
// program sees; cursor handles cannot tell them, since Wine gives each
// process its own handles for the system's cursors.
std::wstring CursorTool() {
    const wchar_t* tools = _wgetenv(L"VELMORA_E2E_TOOLS");
    return tools ? L"python3 \"" + std::wstring(tools) + L"/x_cursor.py\"" : L"";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The image under the pointer now; "unavailable: ..." or "" when it cannot
// be read.
std::string CurrentCursorImage() {
    static int reads = 0;
    const std::wstring out = g_work + L"\\cursor-" + std::to_wstring(++reads) + L".txt";
    RunHost(CursorTool() + L" --once \"" + HostPath(out) + L"\"");
    const std::vector<std::string> lines = Lines(ReadBytes(out));
    return lines.empty() ? "" : lines.front();
}

LRESULT CALLBACK PlainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

void CALLBACK CancelProbeDialog(HWND, UINT, UINT_PTR, DWORD) {
    if (HWND dialog = FindWindowW(L"#32770", L"velmora-e2e probe"))
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
}

// The X images of IDC_WAIT and IDC_ARROW, shown by a window of the driver's
// own under the pointer, which then takes no messages, as the program's
// thread takes none while it exports; and whether this Wine shows such a
// change at all right after a save dialog has closed, as the program's is
// just before its export. why says what keeps the pointer from being seen.
struct CursorImages {
    std::string wait, arrow, why;
};
CursorImages SystemCursorImages() {
    CursorImages images;
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = PlainWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    // No class cursor, so nothing but SetCursor decides the pointer's image.
    windowClass.lpszClassName = L"VelmoraE2eCursor";
    RegisterClassW(&windowClass);
    HWND window =
        CreateWindowExW(WS_EX_TOPMOST, windowClass.lpszClassName, L"", WS_POPUP | WS_VISIBLE, 500,
                        300, 200, 200, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (!window) {
        images.why = "cannot make a window: error " + std::to_string(GetLastError());
        return images;
    }
    MoveMouseTo(CentreOf(window));
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    images.wait = CurrentCursorImage();
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    images.arrow = CurrentCursorImage();

    wchar_t file[MAX_PATH] = {};
    OPENFILENAMEW dialog = {};
    dialog.lStructSize = OPENFILENAME_SIZE_VERSION_400W;
    dialog.hwndOwner = window;
    dialog.lpstrFile = file;
    dialog.nMaxFile = MAX_PATH;
    dialog.lpstrTitle = L"velmora-e2e probe";
    dialog.Flags = OFN_EXPLORER;
    const UINT_PTR timer = SetTimer(nullptr, 0, 1500, CancelProbeDialog);
    GetSaveFileNameW(&dialog);
    KillTimer(nullptr, timer);
    SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    const std::string afterDialog = CurrentCursorImage();
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    DestroyWindow(window);
    Log("X pointer images: wait %s, arrow %s, wait after a save dialog %s", images.wait.c_str(),
        images.arrow.c_str(), afterDialog.c_str());

    if (images.wait.empty() || images.wait.rfind("unavailable", 0) == 0)
        images.why = "the X pointer cannot be read (" + images.wait + ")";
    else if (images.wait == images.arrow)
        images.why = "the X pointer does not follow SetCursor";
    else if (afterDialog != images.wait)
        images.why = "after a save dialog has closed, this Wine changes the X pointer only once "
                     "the thread takes messages again, which the program's thread does not do "
                     "while it exports (Windows shows the wait cursor at once); the in-process "
                     "test WaitCursorTest reads the thread's cursor instead";
    return images;
}

// A save of a tree that takes a while, as the user sees the pointer: from
// the moment the save dialog is confirmed until the message, the image
// changes to the wait cursor's, and it is something else again once the
// message is up; the document is whole.
int BusyScenario(const std::wstring& exe) {
    if (CursorTool().empty()) {
        Log("skip: VELMORA_E2E_TOOLS is not set");
        return kSkipCode;
    }
    const CursorImages images = SystemCursorImages();
    if (!images.why.empty()) {
        Log("skip: %s", images.why.c_str());
        return kSkipCode;
    }
    constexpr int kFolders = 10000;
    const std::wstring tree = MakeWorkFolder(L"wide");
    for (int i = 0; i < kFolders; ++i)
        CreateDirectoryW((tree + L"\\f" + std::to_wstring(i)).c_str(), nullptr);
    const std::wstring output = g_work + L"\\wide.json";
    const std::wstring log = g_work + L"\\pointer.txt";
    const std::wstring stop = g_work + L"\\pointer.stop";
    const std::wstring watch =
        CursorTool() + L" --watch \"" + HostPath(log) + L"\" \"" + HostPath(stop) + L"\"";
    std::wstring watching;
    DWORD confirmed = 0, messaged = 0;
    return WithProgram(exe, [&](Program& program) {
        TypeIntoField(program, tree);
        SaveHooks hooks;
        hooks.beforeConfirm = [&] {
            watching = StartHost(watch);
            CHECK(WaitUntil([&] { return !ReadBytes(log).empty(); }, 10000),
                  "the pointer watch did not start");
            confirmed = GetTickCount();
        };
        hooks.onMessage = [&] {
            messaged = GetTickCount();
            // Time for a last look at the pointer with the message up.
            Sleep(300);
            WriteBytes(stop, "");
            FinishHost(watching, watch);
        };
        const std::wstring message = SaveAs(program, output, false, 20, hooks);
        CHECK(message == L"Done!", "message '%s'", Printable(message).c_str());
        Log("from confirming to the message: %lu ms", messaged - confirmed);
        const std::vector<std::string> seen = Lines(ReadBytes(log));
        for (const std::string& line : seen) Log("pointer: %s", line.c_str());
        CHECK(std::count(seen.begin(), seen.end(), images.wait) == 1,
              "the wait cursor's image came %d times, not once",
              static_cast<int>(std::count(seen.begin(), seen.end(), images.wait)));
        CHECK(!seen.empty() && seen.front() != images.wait, "the wait cursor before the save");
        CHECK(!seen.empty() && seen.back() != images.wait,
              "the wait cursor still up with the message open");
        const std::string written = ReadBytes(output);
        CHECK(written.size() > 9 && written.find("\"f9999\" : {}") != std::string::npos &&
                  written.compare(written.size() - 3, 3, "}\r\n") == 0,
              "the document of %zu bytes is not whole", written.size());
    });
}

// ---- input given while an export holds the window ---------------------------

// True while the program's thread takes no messages (it answers none within
// the time given).
bool Busy(const Program& program, UINT timeoutMs = 200) {
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(program.window, WM_NULL, 0, 0, SMTO_NORMAL, timeoutMs, &result) == 0;
}

// Keys and a click that the user gives while a long export holds the
// window's thread do not answer the message that follows: it opens and
// stays open until input given with it up dismisses it. The test holds the
// export itself: once the thread no longer answers, it is suspended while
// the input is queued, so the input is sure to come during the export
// however fast the machine. Escape held through the end of the export
// still ends the program, as after any other event.
int ExportInputScenario(const std::wstring& exe) {
    constexpr int kFolders = 6000;
    const std::wstring tree = MakeWorkFolder(L"wide");
    for (int i = 0; i < kFolders; ++i)
        CreateDirectoryW((tree + L"\\f" + std::to_wstring(i)).c_str(), nullptr);
    const std::wstring output = g_work + L"\\wide.json";
    const auto wholeDocument = [&](const std::string& written) {
        const std::string last = "\"f" + std::to_string(kFolders - 1) + "\" : {}";
        return written.size() > 3 && written.find(last) != std::string::npos &&
               written.compare(written.size() - 3, 3, "}\r\n") == 0;
    };
    POINT okButton = {-1, -1};
    struct Row {
        const wchar_t* name;
        std::function<void()> queue; // the input given during the export
        bool holdEscape;
    };
    const std::vector<Row> rows = {
        {L"nothing", [] {}, false},
        {L"return", [] { Tap(VK_RETURN); }, false},
        {L"space", [] { Tap(VK_SPACE); }, false},
        {L"escape-tapped", [] { TapEscapeAtOnce(); }, false},
        // Where the message's OK button comes up (the first row shows it).
        {L"click", [&] { ClickAt(okButton); }, false},
        {L"escape-held", [] { HoldEscape(true); }, true},
    };
    return WithProgram(exe, [&](Program& program) {
        TypeIntoField(program, tree);
        for (const Row& row : rows) {
            const std::string name = Printable(std::wstring(row.name));
            Log("-- %s", name.c_str());
            WaitUntil([&] { return GetForegroundWindow() == program.window; }, 5000);
            DeleteFileW(output.c_str());
            HWND dialog = PressSave(program);
            if (!dialog) return;
            Type(output);
            Tap(VK_RETURN);
            CHECK(WaitUntil([&] { return !IsWindow(dialog); }, kDialogTimeoutMs),
                  "%s: the save dialog stayed", name.c_str());
            const bool held = WaitUntil([&] { return Busy(program); }, 5000) &&
                              DialogOtherThan(program, nullptr) == nullptr &&
                              SuspendThread(program.process.hThread) != static_cast<DWORD>(-1);
            CHECK(held, "%s: the export ended before the test could hold it (%d folders)",
                  name.c_str(), kFolders);
            if (!held) return;
            row.queue();
            Sleep(300);
            ResumeThread(program.process.hThread);
            const DWORD resumed = GetTickCount();
            if (row.holdEscape) {
                // The key's repeats with the message up dismiss it (where
                // the keyboard repeats; else a click on OK does), and the
                // loop's next event finds Escape down: the program ends.
                const POINT centre = CentreOf(program.window);
                WaitUntil(
                    [&] {
                        MoveMouseTo(
                            POINT{centre.x + static_cast<LONG>(GetTickCount() % 7), centre.y});
                        if (HWND open = DialogOtherThan(program, nullptr);
                            open && GetTickCount() - resumed > 5000)
                            Click(GetDlgItem(open, IDOK));
                        return !Running(program);
                    },
                    kDialogTimeoutMs);
                HoldEscape(false);
                const long code = WaitForExit(program, 2000);
                CHECK(code == 0, "%s: exit code %ld (-1: still running)", name.c_str(), code);
                continue;
            }

            HWND message = nullptr;
            WaitUntil([&] { return (message = DialogOtherThan(program, nullptr)) != nullptr; },
                      kDialogTimeoutMs);
            if (!message) {
                // The document is whole and the program waits again: the
                // message came and went before it could be seen.
                CHECK(false, "%s: no message stayed up after the export (%s, the program %s)",
                      name.c_str(), wholeDocument(ReadBytes(output)) ? "written" : "not written",
                      Running(program) && Answers(program) ? "answers" : "does not answer");
                continue;
            }
            Log("the message came %lu ms after the export went on", GetTickCount() - resumed);
            CHECK(WindowText(GetDlgItem(message, 0xFFFF)) == L"Done!", "%s: the message says '%s'",
                  name.c_str(), Printable(WindowText(GetDlgItem(message, 0xFFFF))).c_str());
            if (okButton.x < 0) okButton = CentreOf(GetDlgItem(message, IDOK));
            // Time for input queued during the export to reach it.
            Sleep(1500);
            const bool open = IsWindow(message) && IsWindowVisible(message);
            CHECK(open, "%s: the input given during the export dismissed the message",
                  name.c_str());
            if (!open) continue;
            Screenshot(message, L"message-after-" + std::wstring(row.name), 120);
            WaitUntil([&] { return GetForegroundWindow() == message; }, 5000);
            Tap(VK_RETURN);
            CHECK(WaitUntil([&] { return !IsWindow(message); }, kDialogTimeoutMs),
                  "%s: Return with the message up did not dismiss it", name.c_str());
            CHECK(Running(program) && Answers(program), "%s: the program stopped answering",
                  name.c_str());
            CHECK(wholeDocument(ReadBytes(output)), "%s: the document of %zu bytes is not whole",
                  name.c_str(), ReadBytes(output).size());
        }
    });
}

// ---- the root of the current drive -----------------------------------------

// Runs the companion in `directory` with `arguments`; its exit code, or -1
// when it cannot be run or does not end.
long RunCompanion(const std::wstring& directory, const std::wstring& arguments) {
    std::wstring commandLine = L"\"" VELMORA_EXPORT_EXE L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(VELMORA_EXPORT_EXE, commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, directory.c_str(), &startup, &process)) {
        Log("cannot run the companion: error %lu", GetLastError());
        return -1;
    }
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &code);
    else
        TerminateProcess(process.hProcess, 99);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<long>(code);
}

// A drive letter of its own for a small tree, made the way Wine keeps its
// drives (a link in the prefix's dosdevices folder), and the program
// started with its current folder on that drive, in Downloads: the field
// "\" or "/" then names the root of that drive. The document holds the
// drive's tree, as the companion writes it for "\"; the save dialog opens
// for every field (it crashed on "/"), in the drive's root for "\" and "/"
// alike, so that a name typed alone is saved there (for "\" it opened where
// it opens without a folder, here the current one), and a file or a missing
// folder still gives "Done!" with {}.
int DriveRootScenario(const std::wstring& exe) {
    const wchar_t* prefix = _wgetenv(L"WINEPREFIX");
    if (!prefix) {
        Log("skip: WINEPREFIX is not set, so no drive letter can be made");
        return kSkipCode;
    }
    const std::vector<FixtureFolder> folders = {
        {L"Downloads", "Downloads", {{L"x", "x", {}}}},
        {L"Users", "Users", {}},
    };
    const std::wstring tree = MakeWorkFolder(L"drive");
    MakeTree(tree, folders);
    WriteBytes(tree + L"\\pagefile.sys", "x");
    std::wstring drive = L"Q:";
    while (drive[0] > L'K' && GetDriveTypeW((drive + L"\\").c_str()) != DRIVE_NO_ROOT_DIR)
        --drive[0];
    std::wstring letter(1, static_cast<wchar_t>(drive[0] - L'A' + L'a'));
    const std::wstring link = std::wstring(prefix) + L"/dosdevices/" + letter + L":";
    if (!RunHost(L"/bin/ln -s \"" + HostPath(tree) + L"\" \"" + link + L"\"") ||
        GetFileAttributesW((drive + L"\\Downloads\\x").c_str()) == INVALID_FILE_ATTRIBUTES) {
        Log("skip: drive %s could not be made for %s", Printable(drive).c_str(),
            Printable(tree).c_str());
        return kSkipCode;
    }
    const std::wstring root = drive + L"\\";
    const std::string members = ExpectedMembers(drive, folders);
    const std::wstring companionOutput = g_work + L"\\companion.json";
    const long companion = RunCompanion(root, L"\\ \"" + companionOutput + L"\"");
    const std::string companionDocument = ReadBytes(companionOutput);
    CHECK(companion == 0 && companionDocument == ExpectedDocument(L"\\", members),
          "the companion in %s, FOLDER \\: exit code %ld, document %s", Printable(root).c_str(),
          companion, PrintableBytes(companionDocument).c_str());

    const std::wstring aFile = g_work + L"\\a-file.txt";
    WriteBytes(aFile, "x");
    struct Row {
        const wchar_t* name;
        std::wstring field;
        std::string document; // empty: the dialog is cancelled
        bool nameAlone;       // the name is typed alone, to be saved in the drive's root
    };
    const std::vector<Row> rows = {
        {L"backslash", L"\\", ExpectedDocument(L"\\", members), true},
        {L"slash", L"/", ExpectedDocument(L"/\\", members), true},
        {L"drive-c", L"C:", "", false},
        {L"a-file", aFile, ExpectedEmptyDocument(aFile + L"\\"), false},
        {L"missing", g_work + L"\\missing", ExpectedEmptyDocument(g_work + L"\\missing\\"), false},
    };
    const int result = WithProgram(
        exe,
        [&](Program& program) {
            for (const Row& row : rows) {
                const std::string name = Printable(std::wstring(row.name));
                Log("-- %s", name.c_str());
                WaitUntil([&] { return GetForegroundWindow() == program.window; }, 5000);
                TypeIntoField(program, row.field);
                if (row.document.empty()) {
                    HWND dialog = PressSave(program);
                    if (dialog) {
                        Screenshot(dialog, L"save-dialog-" + std::wstring(row.name), 0);
                        CancelDialog(dialog, "the save dialog");
                    }
                } else {
                    const std::wstring output =
                        (row.nameAlone ? root : g_work + L"\\") + row.name + L".json";
                    SaveHooks hooks;
                    hooks.beforeConfirm = [&] {
                        if (HWND dialog = WaitForDialog(program, kSaveCaption, 1000))
                            Screenshot(dialog, L"save-dialog-" + std::wstring(row.name), 0);
                    };
                    const std::wstring message = SaveAs(
                        program, row.nameAlone ? std::wstring(row.name) : output, false, 20, hooks);
                    CHECK(message == L"Done!", "%s: message '%s'", name.c_str(),
                          Printable(message).c_str());
                    const std::string written = ReadBytes(output);
                    CHECK(written == row.document, "%s: file\n  expected %s\n  actual   %s",
                          name.c_str(), PrintableBytes(row.document).c_str(),
                          PrintableBytes(written).c_str());
                }
                const bool answers = Running(program) && Answers(program);
                CHECK(answers, "%s: the program stopped answering", name.c_str());
                if (!answers) return;
            }
        },
        root + L"Downloads");
    RunHost(L"/bin/rm -f \"" + link + L"\"");
    return result;
}

// ---- what the field names, and where the save dialog opens --------------

// A folder typed with spaces or a dot after its name. Windows keeps the
// spaces at the end of a name that a backslash follows and drops a single
// dot, so the folder path "Alpha Folder  \" names no folder and "Alpha
// Folder.\" the folder itself. The dialog opens in the folder the document
// is of: a name typed alone is saved in Alpha Folder for the dot, and for
// the spaces where the dialog opens without a folder, the folder of the last
// save, with {} written (it opened in Alpha Folder, of which the document
// said nothing).
int TrailingScenario(const std::wstring& exe) {
    const std::vector<FixtureFolder> inside = {{L"Docs", "Docs", {}}};
    const std::wstring folder = MakeWorkFolder(L"Alpha Folder");
    MakeTree(folder, inside);
    const std::wstring elsewhere = MakeWorkFolder(L"elsewhere");
    const std::string members = ExpectedMembers(folder, inside);
    struct Row {
        const wchar_t* name;
        std::wstring field;
        std::wstring typed;   // in the save dialog: a whole path or a name alone
        std::wstring savedAs; // where the document must be
        std::string document;
    };
    const std::vector<Row> rows = {
        // The save that makes "elsewhere" the folder last saved into.
        {L"plain", folder, elsewhere + L"\\plain", elsewhere + L"\\plain.json",
         ExpectedDocument(folder + L"\\", members)},
        {L"spaces", folder + L"  ", L"spaces", elsewhere + L"\\spaces.json",
         ExpectedEmptyDocument(folder + L"  \\")},
        {L"dot", folder + L".", L"dot", folder + L"\\dot.json",
         ExpectedDocument(folder + L".\\", members)},
    };
    return WithProgram(exe, [&](Program& program) {
        for (const Row& row : rows) {
            const std::string name = Printable(std::wstring(row.name));
            Log("-- %s", name.c_str());
            WaitUntil([&] { return GetForegroundWindow() == program.window; }, 5000);
            TypeIntoField(program, row.field);
            SaveHooks hooks;
            hooks.beforeConfirm = [&] {
                if (HWND dialog = WaitForDialog(program, kSaveCaption, 1000))
                    Screenshot(dialog, L"save-dialog-" + std::wstring(row.name), 0);
            };
            const std::wstring message = SaveAs(program, row.typed, false, 20, hooks);
            CHECK(message == L"Done!", "%s: message '%s'", name.c_str(),
                  Printable(message).c_str());
            const std::string written = ReadBytes(row.savedAs);
            CHECK(written == row.document, "%s: %s\n  expected %s\n  actual   %s", name.c_str(),
                  Printable(row.savedAs).c_str(), PrintableBytes(row.document).c_str(),
                  PrintableBytes(written).c_str());
            const std::wstring inFolder = folder + L"\\" + row.name + L".json";
            CHECK(row.savedAs == inFolder || !Exists(inFolder), "%s: saved in %s", name.c_str(),
                  Printable(folder).c_str());
        }
    });
}

// ---- output names longer than the save dialog's buffer ---------------------

// A whole path of `length` code units typed into the save dialog.
std::wstring PathOfLength(const std::wstring& folder, std::size_t length) {
    return folder + L"\\" + std::wstring(length - folder.size() - 1, L'n');
}

// Types `typed` into the save dialog and confirms it; true when the dialog
// then closed as it does for Cancel, with no message after it and the
// program still answering.
bool EndsLikeACancel(const Program& program, const std::wstring& typed, const char* what) {
    HWND dialog = PressSave(program);
    if (!dialog) return false;
    Type(typed);
    Screenshot(dialog, L"save-dialog-" + std::to_wstring(typed.size()), 0);
    Tap(VK_RETURN);
    const bool closed = WaitUntil([&] { return !IsWindow(dialog); }, kDialogTimeoutMs);
    CHECK(closed, "%s: the save dialog stayed", what);
    if (!closed) {
        CancelDialog(dialog, "the save dialog");
        return false;
    }
    const HWND next = WaitForDialog(program, nullptr, 1500);
    CHECK(next == nullptr, "%s: a dialog or message came: '%s'", what,
          Printable(next ? WindowText(next) : L"").c_str());
    CHECK(Running(program) && Answers(program), "%s: the program stopped answering", what);
    return next == nullptr;
}

// Output paths typed up to and past the 260 code units of the dialog's
// buffer: one that fits with ".json" is saved; one that the buffer cannot
// hold ends the dialog as Cancel does (FNERR_BUFFERTOOSMALL), with no
// message and nothing written, and the next save works as before.
int LongNameScenario(const std::wstring& exe) {
    const std::wstring tree = MakeWorkFolder(L"tree");
    const std::wstring outFolder = MakeWorkFolder(L"out");
    // With ".json", 259: the longest path a program without long-path
    // awareness can create.
    const std::wstring fits = PathOfLength(outFolder, MAX_PATH - 6);
    const std::wstring tooLong = PathOfLength(outFolder, MAX_PATH + 2);
    return WithProgram(exe, [&](Program& program) {
        TypeIntoField(program, tree);
        EndsLikeACancel(program, tooLong, "262 code units");
        CHECK(FolderEntries(outFolder).empty(), "written: %s",
              Joined(FolderEntries(outFolder)).c_str());
        WaitUntil([&] { return GetForegroundWindow() == program.window; }, 5000);
        const std::wstring message = SaveAs(program, fits);
        CHECK(message == L"Done!", "254 code units: message '%s'", Printable(message).c_str());
        const std::string expected = ExpectedEmptyDocument(tree + L"\\");
        CHECK(ReadBytes(fits + L".json") == expected, "254 code units: the file holds %s",
              PrintableBytes(ReadBytes(fits + L".json")).c_str());
    });
}

// Ends Wine's crash dialog for a program that died, and the debugger that
// shows it, which would otherwise keep the session open.
void EndCrashDialog() {
    HWND crash = nullptr;
    WaitUntil([&] { return (crash = FindWindowW(nullptr, L"Program Error")) != nullptr; }, 5000);
    if (!crash) return;
    DWORD processId = 0;
    GetWindowThreadProcessId(crash, &processId);
    if (HANDLE debugger = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processId)) {
        TerminateProcess(debugger, 0);
        WaitForSingleObject(debugger, 5000);
        CloseHandle(debugger);
    }
}

// A whole path of 300 code units typed into the save dialog. Windows ends
// the dialog as it does for any path its buffer cannot hold. Wine's dialog
// first copies the path into a buffer of its own of 260 code units, whatever
// the size of the one it is given, and from about 270 it runs over that
// buffer and the program dies inside the dialog; the scenario then ends
// what is left of it and skips with that reason.
int LongNameCrashScenario(const std::wstring& exe) {
    const std::wstring tree = MakeWorkFolder(L"tree");
    const std::wstring outFolder = MakeWorkFolder(L"out");
    Program program;
    if (!Start(exe, program)) return 1;
    TypeIntoField(program, tree);
    const std::wstring typed = PathOfLength(outFolder, 300);
    HWND dialog = PressSave(program);
    if (!dialog) return 1;
    Type(typed);
    Tap(VK_RETURN);
    // Ends as a cancel: the dialog goes, and the program answers again.
    bool cancelled = false;
    WaitUntil(
        [&] {
            cancelled = !IsWindow(dialog) && Running(program) && Answers(program);
            return cancelled || FindWindowW(nullptr, L"Program Error") != nullptr;
        },
        kDialogTimeoutMs);
    if (!cancelled) {
        Screenshot(GetDesktopWindow(), L"crash", 0);
        Log("the save dialog %s, the program %s", IsWindow(dialog) ? "stayed" : "went",
            !Running(program)  ? "ended"
            : Answers(program) ? "answers"
                               : "does not answer");
        TerminateProcess(program.process.hProcess, 99);
        WaitForSingleObject(program.process.hProcess, 5000);
        EndCrashDialog();
        Log("skip: Wine's save dialog copies a typed path into a buffer of its own of 260 code "
            "units whatever nMaxFile is, and a path of 300 runs over it: the program dies inside "
            "the dialog. Windows ends the dialog with FNERR_BUFFERTOOSMALL, which the save takes "
            "as a cancel");
        return kSkipCode;
    }
    CHECK(WaitForDialog(program, nullptr, 1500) == nullptr, "a dialog or message came");
    CHECK(FolderEntries(outFolder).empty(), "written: %s",
          Joined(FolderEntries(outFolder)).c_str());
    EndProgram(program);
    return g_failed ? 1 : 0;
}

// Two saves to the same file: the second, from an empty folder, replaces
// the first document without a question and leaves nothing of it behind.
int TwiceScenario(const std::wstring& exe) {
    const std::wstring tree = MakeWorkFolder(L"tree");
    const std::wstring empty = MakeWorkFolder(L"empty");
    const std::wstring outFolder = MakeWorkFolder(L"out");
    const std::wstring output = outFolder + L"\\tree";
    MakeTree(tree, kExampleFolders);
    // Files are never listed.
    WriteBytes(tree + L"\\Alpha\\notes.txt", "notes\r\n");
    const std::string first =
        ExpectedDocument(tree + L"\\", ExpectedMembers(tree, kExampleFolders));
    const std::string second = ExpectedEmptyDocument(empty + L"\\");

    return WithProgram(exe, [&](Program& program) {
        TypeIntoField(program, tree);
        CHECK(SaveAs(program, output) == L"Done!", "the first save gave no \"Done!\"");
        std::string written = ReadBytes(output + L".json");
        CHECK(written == first, "first file\n  expected %s\n  actual   %s",
              PrintableBytes(first).c_str(), PrintableBytes(written).c_str());

        TypeIntoField(program, empty);
        // The existing name in full, with its extension: a dialog that asks
        // before replacing a file would ask now.
        CHECK(SaveAs(program, output + L".json") == L"Done!", "the second save gave no \"Done!\"");
        written = ReadBytes(output + L".json");
        CHECK(written == second, "second file\n  expected %s\n  actual   %s",
              PrintableBytes(second).c_str(), PrintableBytes(written).c_str());
        CHECK(FolderEntries(outFolder) == std::vector<std::wstring>{L"tree.json"},
              "the output folder holds %s", Joined(FolderEntries(outFolder)).c_str());
    });
}

// ---- a real drag from another program ------------------------------------

struct DragOutcome {
    bool ended = false;
    unsigned long result = 0;
    unsigned long effect = 0;
};

void SendButton(DWORD flag) {
    INPUT input = {};
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = flag;
    SendInput(1, &input, sizeof input);
    Sleep(100);
}

// Drags `paths` from velmora_drag_source (built beside this driver) onto the
// centre of `target` with the mouse: the button goes down in the source's
// window, the pointer moves over in steps, and the button comes up there.
// moveOnly makes the source offer the move effect alone.
DragOutcome DragFiles(const std::vector<std::wstring>& paths, bool moveOnly, HWND target) {
    static int drags = 0;
    DragOutcome outcome;
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring source = self;
    source = source.substr(0, source.find_last_of(L'\\') + 1) + L"velmora_drag_source.exe";
    const std::wstring name = g_work + L"\\drag-" + std::to_wstring(++drags);
    const std::wstring resultFile = name + L".result";
    const std::wstring pathsFile = name + L".paths";
    std::string lines;
    for (const std::wstring& path : paths) {
        for (wchar_t c : path + L"\n") {
            lines.push_back(static_cast<char>(c & 0xFF));
            lines.push_back(static_cast<char>(c >> 8));
        }
    }
    if (!WriteBytes(pathsFile, lines)) {
        Log("cannot write %s", Printable(pathsFile).c_str());
        return outcome;
    }
    std::wstring commandLine = L"\"" + source + L"\" \"" + resultFile + L"\" " +
                               (moveOnly ? L"move" : L"copy") + L" 20 20 \"" + pathsFile + L"\"";
    Program dragger;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    if (!CreateProcessW(source.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        g_work.c_str(), &startup, &dragger.process)) {
        Log("cannot start %s: error %lu", Printable(source).c_str(), GetLastError());
        return outcome;
    }
    HWND window = nullptr;
    if (WaitUntil(
            [&] {
                return (window = FindWindowOf(dragger, L"VelmoraDragSource", nullptr)) != nullptr;
            },
            kStartTimeoutMs)) {
        const POINT from = CentreOf(window);
        const POINT to = CentreOf(target);
        MoveMouseTo(from);
        SendButton(MOUSEEVENTF_LEFTDOWN);
        constexpr int kSteps = 8;
        for (int step = 1; step <= kSteps; ++step)
            MoveMouseTo(POINT{from.x + (to.x - from.x) * step / kSteps,
                              from.y + (to.y - from.y) * step / kSteps});
        Sleep(300);
        SendButton(MOUSEEVENTF_LEFTUP);
        if (WaitUntil([&] { return Exists(resultFile); }, kDialogTimeoutMs)) {
            outcome.ended = std::sscanf(ReadBytes(resultFile).c_str(), "%lx %lx", &outcome.result,
                                        &outcome.effect) == 2;
        }
    } else {
        Log("the drag source's window did not appear");
    }
    if (WaitForExit(dragger, 5000) != 0) Log("the drag source did not end by itself");
    CloseHandle(dragger.process.hThread);
    CloseHandle(dragger.process.hProcess);
    return outcome;
}

// Real drags from another program: the first of several paths and a
// non-ASCII path reach the field as a copy; a source that allows only
// moving, and a drop onto Save, are refused and change nothing.
int DragScenario(const std::wstring& exe) {
    const std::wstring first = g_work + L"\\first";
    const std::wstring wide = g_work + L"\\\u65E5\u672C\U0001F600";
    const std::wstring before = L"typed before the drag";
    struct Row {
        const char* name;
        std::vector<std::wstring> paths;
        bool moveOnly;
        bool ontoSave;
        std::wstring field;
        unsigned long effect;
    };
    const std::vector<Row> rows = {
        {"three paths: the first wins",
         {first, g_work + L"\\second", g_work + L"\\third"},
         false,
         false,
         first,
         DROPEFFECT_COPY},
        {"a non-ASCII path", {wide}, false, false, wide, DROPEFFECT_COPY},
        {"a source that allows only moving", {first}, true, false, before, DROPEFFECT_NONE},
        {"a drop onto Save", {first}, false, true, before, DROPEFFECT_NONE},
    };
    return WithProgram(exe, [&](Program& program) {
        for (const Row& row : rows) {
            Log("-- %s", row.name);
            DWORD_PTR sent = 0;
            SendMessageTimeoutW(program.field, WM_SETTEXT, 0,
                                reinterpret_cast<LPARAM>(before.c_str()), SMTO_ABORTIFHUNG, 5000,
                                &sent);
            const DragOutcome outcome =
                DragFiles(row.paths, row.moveOnly, row.ontoSave ? program.save : program.field);
            CHECK(outcome.ended, "%s: the drag did not end", row.name);
            CHECK(outcome.effect == row.effect, "%s: effect %lx (result %lx), expected %lx",
                  row.name, outcome.effect, outcome.result, row.effect);
            WaitUntil([&] { return WindowText(program.field) == row.field; }, 3000);
            Sleep(300);
            CHECK(WindowText(program.field) == row.field, "%s: the field holds '%s', expected '%s'",
                  row.name, Printable(WindowText(program.field)).c_str(),
                  Printable(row.field).c_str());
            CHECK(WaitForDialog(program, nullptr, 500) == nullptr, "%s: a dialog opened", row.name);
        }
    });
}

// Paths longer than any folder can have in the field, pasted (1,000 code
// units) or dropped (40,000, more than the field takes from the keyboard or
// a paste): Save still opens the dialog, the export writes the root key
// with an empty object, and the program ends as usual.
int LongPathScenario(const std::wstring& exe) {
    struct Row {
        std::size_t length;
        bool paste;
    };
    const Row rows[] = {{1000, true}, {40000, false}};
    for (const Row& row : rows) {
        Log("-- %zu code units, %s", row.length, row.paste ? "pasted" : "dropped");
        const std::wstring path = L"C:\\" + std::wstring(row.length - 3, L'b');
        const std::wstring output = g_work + L"\\long-" + std::to_wstring(row.length) + L".json";
        WithProgram(exe, [&](Program& program) {
            if (row.paste) {
                CHECK(PasteIntoField(program, path), "cannot use the clipboard");
            } else {
                CHECK(DragFiles({path}, false, program.field).effect == DROPEFFECT_COPY,
                      "the drop was refused");
                WaitUntil([&] { return WindowText(program.field) == path; }, 3000);
            }
            const std::wstring field = WindowText(program.field);
            CHECK(field == path, "the field holds %zu code units, not %zu", field.size(),
                  path.size());
            Screenshot(program.window, L"field-" + std::to_wstring(row.length));
            const std::wstring message = SaveAs(program, output);
            CHECK(message == L"Done!", "message '%s'", Printable(message).c_str());
            CHECK(Running(program) && Answers(program), "the program stopped answering");
            // The field without the focus, for a person to look at.
            Screenshot(program.window, L"field-" + std::to_wstring(row.length) + L"-after-save");
            const std::string expected = ExpectedEmptyDocument(path + L"\\");
            const std::string written = ReadBytes(output);
            CHECK(written == expected, "file of %zu bytes, expected %zu", written.size(),
                  expected.size());
        });
    }
    return g_failed ? 1 : 0;
}

// The minimize button of the caption, found by asking the window itself.
bool MinimizeButton(const Program& program, POINT& button) {
    RECT rect;
    GetWindowRect(program.window, &rect);
    POINT client = {0, 0};
    ClientToScreen(program.window, &client);
    const LONG y = (rect.top + client.y) / 2;
    for (LONG x = rect.right - 1; x > rect.left; --x) {
        DWORD_PTR hit = 0;
        SendMessageTimeoutW(program.window, WM_NCHITTEST, 0, MAKELPARAM(x, y), SMTO_ABORTIFHUNG,
                            2000, &hit);
        if (hit == HTMINBUTTON) {
            button = POINT{x - GetSystemMetrics(SM_CXSIZE) / 3, y};
            return true;
        }
    }
    return false;
}

// Minimizing and restoring change nothing: no dialog, no file, and a save
// afterwards works; with `focusBack`, also the focus is back on the gadget
// that had it.
int MinimizeAndRestore(const std::wstring& exe, bool focusBack) {
    const std::wstring folder = MakeWorkFolder(L"tree");
    const std::wstring outFolder = MakeWorkFolder(L"out");
    return WithProgram(exe, [&](Program& program) {
        TypeIntoField(program, folder);
        struct Row {
            const char* name;
            int focus;
            std::function<bool(const Program&)> minimize;
        };
        const std::vector<Row> rows = {
            {"window menu command", 1,
             [](const Program& target) {
                 DWORD_PTR result = 0;
                 return SendMessageTimeoutW(target.window, WM_SYSCOMMAND, SC_MINIMIZE, 0,
                                            SMTO_ABORTIFHUNG, 5000, &result) != 0;
             }},
            {"caption button", 0,
             [](const Program& target) {
                 POINT button;
                 if (!MinimizeButton(target, button)) return false;
                 ClickAt(button);
                 return true;
             }},
        };
        int round = 0;
        for (const Row& row : rows) {
            Log("-- %s", row.name);
            ++round;
            Click(program.field);
            if (row.focus == 1) Tap(VK_TAB);
            CHECK(FocusedGadget(program) == row.focus, "%s: focus on %d before, not %d", row.name,
                  FocusedGadget(program), row.focus);
            CHECK(row.minimize(program), "%s: cannot minimize", row.name);
            CHECK(WaitUntil([&] { return IsIconic(program.window) != FALSE; }, 5000),
                  "%s: not minimized", row.name);
            Log("minimized: %s", Describe(program).c_str());
            Sleep(500);
            CHECK(Running(program), "%s: the program ended on minimizing", row.name);
            if (!Running(program)) return;
            DWORD_PTR result = 0;
            SendMessageTimeoutW(program.window, WM_SYSCOMMAND, SC_RESTORE, 0, SMTO_ABORTIFHUNG,
                                5000, &result);
            CHECK(WaitUntil(
                      [&] {
                          return !IsIconic(program.window) &&
                                 GetForegroundWindow() == program.window;
                      },
                      5000),
                  "%s: not restored and active", row.name);
            if (focusBack)
                CHECK(WaitUntil([&] { return FocusedGadget(program) == row.focus; }, 2000),
                      "%s: focus on %d after restoring, expected %d (%s)", row.name,
                      FocusedGadget(program), row.focus, Describe(program).c_str());
            CHECK(WaitForDialog(program, nullptr, 1000) == nullptr,
                  "%s: a dialog or message appeared", row.name);
            CHECK(Running(program) && Answers(program), "%s: the program stopped answering",
                  row.name);
            CHECK(WindowText(program.field) == folder, "%s: the field holds '%s'", row.name,
                  Printable(WindowText(program.field)).c_str());
            CHECK(FolderEntries(outFolder).empty() && FolderEntries(folder).empty(),
                  "%s: written: %s %s", row.name, Joined(FolderEntries(outFolder)).c_str(),
                  Joined(FolderEntries(folder)).c_str());
            Screenshot(program.window, L"restored-" + std::to_wstring(round));
        }
        const std::wstring output = outFolder + L"\\after-restore.json";
        CHECK(SaveAs(program, output) == L"Done!", "the save after restoring gave no \"Done!\"");
        const std::string expected = ExpectedEmptyDocument(folder + L"\\");
        const std::string written = ReadBytes(output);
        CHECK(written == expected, "file\n  expected %s\n  actual   %s",
              PrintableBytes(expected).c_str(), PrintableBytes(written).c_str());
    });
}

int MinimizeScenario(const std::wstring& exe) { return MinimizeAndRestore(exe, false); }

int MinimizeFocusScenario(const std::wstring& exe) { return MinimizeAndRestore(exe, true); }

// Every scenario, by the name the command line gives it. This table is the
// list: tests/ui/CMakeLists.txt reads it and makes a test of each row, so a
// row stays on one line, a name in a literal and a function named ...Scenario.
struct Scenario {
    const wchar_t* name;
    int (*run)(const std::wstring& exe);
};
const Scenario kScenarios[] = {
    {L"save", SaveScenario},
    {L"cancel", CancelScenario},
    {L"error", ErrorScenario},
    {L"escape", EscapeScenario},
    {L"close", CloseScenario},
    {L"enter", EnterScenario},
    {L"tab", TabScenario},
    {L"escape-cancel", EscapeCancelScenario},
    {L"twice", TwiceScenario},
    {L"minimize", MinimizeScenario},
    {L"minimize-focus", MinimizeFocusScenario},
    {L"long-path", LongPathScenario},
    {L"drag", DragScenario},
    {L"busy", BusyScenario},
    {L"export-input", ExportInputScenario},
    {L"drive-root", DriveRootScenario},
    {L"trailing", TrailingScenario},
    {L"long-name", LongNameScenario},
    {L"long-name-crash", LongNameCrashScenario},
    {L"readme", ReadmeScenario},
};

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: velmora_e2e SCENARIO VELMORA_EXE WORK_FOLDER\n");
        return 2;
    }
    const std::wstring scenario = argv[1];
    const std::wstring exe = argv[2];
    g_work = argv[3];
    while (!g_work.empty() && g_work.back() == L'\\') g_work.pop_back();
    g_log = _wfopen((g_work + L"\\driver.log").c_str(), L"w");
    Log("scenario %s", Printable(scenario).c_str());

    const auto found = std::find_if(std::begin(kScenarios), std::end(kScenarios),
                                    [&](const Scenario& row) { return scenario == row.name; });
    int result = 2;
    if (found != std::end(kScenarios))
        result = found->run(exe);
    else
        Log("unknown scenario");

    const char* verdict = result == 0 ? "pass" : result == kSkipCode ? "skip" : "fail";
    Log("%s", verdict);
    WriteBytes(g_work + L"\\result", std::string(verdict) + "\n");
    if (g_log) std::fclose(g_log);
    return result;
}
