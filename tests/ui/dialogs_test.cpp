// The three dialogs opened for real under Wine and answered from their own
// modal loop: what they show, what they hand back, and the save flow that
// strings them together.
#include "actions.h"
#include "dialogs.h"
#include "main_window.h"
#include "win32_support.h"

#include <cderr.h>
#include <commdlg.h>
#include <dlgs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace velmora::ui {
namespace {

using testing::Cancel;
using testing::ConfirmFileName;
using testing::DialogAnswerer;
using testing::kSaveCaption;
using testing::MakeTempFolder;
using testing::ReadFileBytes;
using testing::ReadMessage;
using testing::RunningUnderWine;
using testing::WindowText;

// Tests that open a dialog set up a DialogAnswerer first, because the call that shows a modal
// dialog returns only once the dialog has ended. The answerer's callback copies what the dialog
// shows into local variables and then confirms or cancels it, and the checks run after the call
// has returned. DialogTest cases call AskSaveFile, AskFolder, ShowMessage and DialogLock directly.
// SaveFlowTest cases fill the main window's path field, run SaveFlow, and judge it by its message,
// the file on disk or the absence of a dialog.
const std::u16string kFilter = u"TJSON (*.json)|*.json";

// The document's first two lines for an ASCII folder path: the key is the
// path with its backslashes doubled.
std::string RootKeyLine(const std::wstring& folderPath) {
    std::string key;
    for (wchar_t c : folderPath) {
        // The cast keeps one byte of each code unit, so the folder path has to be ASCII. Backslash
        // is the only character escaped here; a Windows path cannot hold a quotation mark.
        key.push_back(static_cast<char>(c));
        if (c == L'\\') key.push_back('\\');
    }
    return "{\r\n\"" + key + "\": {";
}

// The buffer starts zeroed, so a message that writes nothing gives an empty string and not stray
// memory. The dialog must still be open, so this is called from inside an answerer's callback.
std::wstring DialogFolder(HWND dialog) {
    wchar_t folder[MAX_PATH] = {};
    SendMessageW(dialog, CDM_GETFOLDERPATH, MAX_PATH, reinterpret_cast<LPARAM>(folder));
    return folder;
}

std::wstring DialogFileName(HWND dialog) {
    wchar_t name[MAX_PATH] = {};
    SendMessageW(dialog, CDM_GETSPEC, MAX_PATH, reinterpret_cast<LPARAM>(name));
    return name;
}

using DialogTest = testing::LiveWindowTest;

TEST_F(DialogTest, SaveDialogStartsInTheFolderWithAnEmptyNameAndTheOneFilter) {
    const std::wstring folder = MakeTempFolder(L"start");
    // The name carries no extension, so comparing the result with it shows whether the dialog
    // added one.
    const std::wstring chosen = folder + L"\\tree";
    std::wstring seenFolder, seenName, seenType;
    HWND seenOwner = nullptr;
    DialogAnswerer answer(kSaveCaption, [&](HWND dialog) {
        // Everything is read before ConfirmFileName, since confirming ends the dialog and its
        // controls go with it.
        seenFolder = DialogFolder(dialog);
        seenName = DialogFileName(dialog);
        seenType = WindowText(GetDlgItem(dialog, cmb1));
        seenOwner = GetWindow(dialog, GW_OWNER);
        ConfirmFileName(dialog, chosen);
    });
    const std::u16string result =
        AskSaveFile(Utf16(kSaveCaption.c_str()), Utf16((folder + L"\\").c_str()), kFilter, 0);
    EXPECT_TRUE(answer.Answered());
    EXPECT_EQ(seenFolder, folder);
    EXPECT_EQ(seenName, L"");
    // The type box shows the part of kFilter before the bar; the pattern after the bar is not part
    // of the text.
    EXPECT_EQ(seenType, L"TJSON (*.json)");
    // The system decides which window is in front and a test run cannot count on it, so the owner
    // is compared only when the main window has the foreground.
    if (GetForegroundWindow() == MainWindow()) {
        EXPECT_EQ(seenOwner, MainWindow());
    }
    // Both character types are 16 bits wide on Windows, so the text is reinterpreted and not
    // converted.
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(result.c_str())), chosen)
        << "the dialog appends no extension of its own";
    EXPECT_TRUE(IsWindowEnabled(MainWindow())) << "the owner is enabled again";
}

TEST_F(DialogTest, SaveDialogOpensForAnInitialFolderTooLongToStartIn) {
    const std::wstring folder = MakeTempFolder(L"long");
    const std::wstring chosen = folder + L"\\tree";
    for (std::size_t length : {std::size_t{MAX_PATH}, std::size_t{1000}, std::size_t{40000}}) {
        SCOPED_TRACE(length);
        // The drive's three code units and length - 3 letters make exactly length, and the closing
        // backslash comes on top: for MAX_PATH, 3 + 257 = 260, then 261 with the backslash.
        const std::u16string initial = u"C:\\" + std::u16string(length - 3, u'b') + u"\\";
        // Starts as a text the dialog would not show, so the empty name expected below proves that
        // the callback really read it.
        std::wstring seenName = L"?";
        DialogAnswerer answer(kSaveCaption, [&](HWND dialog) {
            seenName = DialogFileName(dialog);
            // The chosen path is absolute, so the result does not depend on where the dialog
            // happened to start.
            ConfirmFileName(dialog, chosen);
        });
        const std::u16string result = AskSaveFile(Utf16(kSaveCaption.c_str()), initial, kFilter, 0);
        EXPECT_TRUE(answer.Answered());
        EXPECT_EQ(seenName, L"");
        EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(result.c_str())), chosen);
    }
}

// The folder the dialog shows for a default file, after a cancel.
std::wstring ShownFor(const std::wstring& defaultFile, bool& answered) {
    std::wstring shown = L"(not answered)";
    DialogAnswerer answer(kSaveCaption, [&](HWND dialog) {
        shown = DialogFolder(dialog);
        Cancel(dialog);
    });
    const std::u16string result =
        AskSaveFile(Utf16(kSaveCaption.c_str()), Utf16(defaultFile.c_str()), kFilter, 0);
    answered = answer.Answered() && result.empty() && CommDlgExtendedError() == 0;
    return shown;
}

// Where the dialog starts without a folder. Cancels change nothing that it
// remembers, so this is where it starts for every folder not handed over.
std::wstring StartWithoutAFolder() {
    bool answered = false;
    const std::wstring shown = ShownFor(L"", answered);
    EXPECT_TRUE(answered) << "the dialog without a folder";
    return shown;
}

// The folder the dialog shows when SaveFlow hands it the folder path of a
// field: the folder that path names as the export reads it, or else where
// the dialog starts without one, never a crash. The root of the current
// drive is one place however it is typed.
TEST_F(DialogTest, SaveDialogStartsInTheFolderTheExportWalksAndNeverFailsToOpen) {
    const std::wstring folder = MakeTempFolder(L"initial");
    const std::wstring file = folder + L"\\a-file.txt";
    std::ofstream(file.c_str(), std::ios::binary | std::ios::trunc) << "x";
    std::wstring slashed = folder;
    std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
    wchar_t driveRoot[MAX_PATH] = {};
    GetFullPathNameW(L"\\", MAX_PATH, driveRoot, nullptr);
    // The longest folder path that, with its backslash, leaves room in
    // MAX_PATH for a name after it, and one a unit longer; made through
    // \\?\, as a plain path makes no folder that long.
    std::wstring longest = folder + L"\\";
    longest += std::wstring(MAX_PATH - 3 - longest.size(), L'n');
    const std::wstring longer = longest + L"n";
    for (const std::wstring& made : {longest, longer})
        ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + made).c_str(), nullptr) ||
                    GetLastError() == ERROR_ALREADY_EXISTS);
    const std::wstring none = L"(where it starts without a folder)";
    struct Row {
        const char* field;
        std::wstring folderPath; // as SaveFlow makes it of the field
        std::wstring shown;      // the folder the dialog shows
    };
    const std::vector<Row> rows = {
        {"/", L"/\\", driveRoot},
        {"\\", L"\\", driveRoot},
        {"C:", L"C:\\", L"C:\\"},
        {"a folder with slashes", slashed + L"\\", folder},
        // Windows keeps the spaces of a name before a backslash: the
        // export walks "initial  \", which is no folder.
        {"trailing spaces", folder + L"  \\", none},
        // and drops a single dot: the export walks the folder itself.
        {"a trailing dot", folder + L".\\", folder},
        {"a file", file + L"\\", none},
        {"a missing folder", folder + L"\\missing\\", none},
        {"the longest that leaves room for a name", longest + L"\\", longest},
        {"one longer", longer + L"\\", none},
    };
    const std::wstring withNone = StartWithoutAFolder();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.field);
        bool answered = false;
        const std::wstring shown = ShownFor(row.folderPath, answered);
        EXPECT_TRUE(answered) << "the dialog did not open, or failed";
        const std::wstring expected = row.shown == none ? withNone : row.shown;
        EXPECT_EQ(shown, expected)
            << testing::Printable(shown) << " instead of " << testing::Printable(expected);
    }
    for (const std::wstring& made : {longer, longest})
        RemoveDirectoryW((L"\\\\?\\" + made).c_str());
    DeleteFileW(file.c_str());
}

TEST_F(DialogTest, CancellingTheSaveDialogGivesAnEmptyResult) {
    DialogAnswerer answer(kSaveCaption, Cancel);
    EXPECT_EQ(AskSaveFile(Utf16(kSaveCaption.c_str()), u"C:\\", kFilter, 0), u"");
    EXPECT_TRUE(answer.Answered());
    // Zero tells a cancel from a dialog that failed or never opened.
    EXPECT_EQ(CommDlgExtendedError(), 0u);
}

// Paths longer than the 260 code units of the file buffer: Windows ends the
// dialog with FNERR_BUFFERTOOSMALL, which the save takes as a cancel.
TEST_F(DialogTest, AChosenPathLongerThanTheBufferEndsTheSaveLikeACancel) {
    const std::wstring folder = MakeTempFolder(L"buffer");
    const auto endsLikeACancel = [&](std::size_t length) {
        SCOPED_TRACE(length);
        const std::wstring chosen = folder + L"\\" + std::wstring(length - folder.size() - 1, L'n');
        DialogAnswerer answer(kSaveCaption, [&](HWND dialog) { ConfirmFileName(dialog, chosen); });
        EXPECT_EQ(
            AskSaveFile(Utf16(kSaveCaption.c_str()), Utf16((folder + L"\\").c_str()), kFilter, 0),
            u"");
        EXPECT_TRUE(answer.Answered());
        EXPECT_EQ(CommDlgExtendedError(), static_cast<DWORD>(FNERR_BUFFERTOOSMALL));
    };
    endsLikeACancel(MAX_PATH);
    endsLikeACancel(MAX_PATH + 5);
    if (RunningUnderWine())
        GTEST_SKIP() << "Wine's save dialog copies the chosen path into a buffer of its own of "
                        "MAX_PATH code units, whatever the one it is given, and from about 270 "
                        "runs over it and crashes inside the dialog instead of answering "
                        "FNERR_BUFFERTOOSMALL";
    endsLikeACancel(300);
}

TEST_F(DialogTest, FolderBrowserStartsAtTheInitialFolderAndEndsWithABackslash) {
    wchar_t windows[MAX_PATH];
    GetWindowsDirectoryW(windows, MAX_PATH);
    struct Row {
        std::u16string initial, expected;
    };
    // The drive root already ends with a backslash and must not gain a second one, while the
    // Windows directory comes without one: C:\Windows is expected back as C:\Windows\.
    const std::vector<Row> rows = {
        {u"C:\\", u"C:\\"},
        {Utf16(windows), std::u16string(Utf16(windows)) + u"\\"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Printable(row.initial));
        std::wstring instruction;
        // OK at once: the result is what the initialisation selected.
        DialogAnswerer answer(L"", [&](HWND dialog) {
            instruction = WindowText(GetDlgItem(dialog, 0x3742));
            // Posted and not sent, so the click waits in the queue for the dialog's message loop
            // and does not close the dialog in the middle of this callback.
            PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
        });
        EXPECT_EQ(AskFolder(u"Please choose your path", row.initial), row.expected);
        EXPECT_TRUE(answer.Answered());
        EXPECT_EQ(instruction, L"Please choose your path");
    }
}

TEST_F(DialogTest, CancellingTheFolderBrowserGivesAnEmptyResult) {
    DialogAnswerer answer(L"", Cancel);
    EXPECT_EQ(AskFolder(u"Please choose your path", u"C:\\"), u"");
    EXPECT_TRUE(answer.Answered());
}

TEST_F(DialogTest, MessageHasTheTitleTheTextAndOneOkButton) {
    std::wstring text, caption;
    // Both flags start as the opposite of what is expected, so they pass only if the callback has
    // set them.
    bool hasOk = false, hasCancel = true;
    DialogAnswerer answer(L"Velmora", [&](HWND box) {
        caption = WindowText(box);
        text = WindowText(GetDlgItem(box, 0xFFFF));
        hasOk = GetDlgItem(box, IDOK) != nullptr;
        hasCancel = GetDlgItem(box, IDCANCEL) != nullptr;
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    });
    ShowMessage(u"Velmora", u"Done!");
    EXPECT_TRUE(answer.Answered());
    EXPECT_EQ(caption, L"Velmora");
    EXPECT_EQ(text, L"Done!");
    EXPECT_TRUE(hasOk);
    EXPECT_FALSE(hasCancel);
}

TEST_F(DialogTest, DialogLockDisablesOtherWindowsOfTheThreadWhileItLives) {
    // A second visible top-level window on the same thread, so the lock is tried on more than the
    // main window.
    HWND other = CreateWindowExW(0, L"Static", L"other", WS_POPUP | WS_VISIBLE, 0, 0, 40, 40,
                                 nullptr, nullptr, g_hinst, nullptr);
    ASSERT_NE(other, nullptr);
    // Taken before the lock, since the expectations inside the block depend on which window was in
    // front at that moment.
    HWND foreground = GetForegroundWindow();
    {
        DialogLock lock;
        // The owner is the foreground window if it is one of these two, otherwise null. With the
        // main window in front it is the owner and stays enabled while the other is disabled; with
        // neither in front, both are disabled.
        EXPECT_EQ(lock.Owner(),
                  foreground == MainWindow() || foreground == other ? foreground : nullptr);
        EXPECT_EQ(IsWindowEnabled(other) != FALSE, other == foreground);
        EXPECT_EQ(IsWindowEnabled(MainWindow()) != FALSE, MainWindow() == foreground);
    }
    // The block has ended, so the lock's destructor has run and both windows must accept input
    // again.
    EXPECT_TRUE(IsWindowEnabled(other));
    EXPECT_TRUE(IsWindowEnabled(MainWindow()));
    DestroyWindow(other);
}

// Adds nothing to the fixture but a name, under which gtest groups and filters the save flow's
// tests.
class SaveFlowTest : public DialogTest {};

TEST_F(SaveFlowTest, WritesTheChosenFileWithJsonAppendedAndSaysDone) {
    const std::wstring folder = MakeTempFolder(L"save");
    CreateDirectoryW((folder + L"\\Sub").c_str(), nullptr);
    struct Row {
        const char* name;
        std::wstring field;
        std::wstring key; // the folder path, as the document's key
        bool listed;      // the document holds Sub: the export walked folder, and the
                          // dialog opened there; else where it starts without one
    };
    // The same folder however the field names it; the dialog opens in the
    // folder that the document lists, or elsewhere when that is none.
    const std::vector<Row> rows = {
        {"as typed", folder, folder + L"\\", true},
        {"with its backslash", folder + L"\\", folder + L"\\", true},
        {"in quotation marks, as Copy as path gives it", L"\"" + folder + L"\"", folder + L"\\",
         true},
        {"in quotation marks with its backslash", L"\"" + folder + L"\\\"", folder + L"\\", true},
        {"trailing spaces: no such folder", folder + L"  ", folder + L"  \\", false},
        {"a trailing dot: the folder itself", folder + L".", folder + L".\\", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::wstring output = MakeTempFolder(L"out") + L"\\tree";
        DeleteFileW((output + L".json").c_str());
        SetPathFieldText(Utf16(row.field.c_str()));
        // The last folder saved into, once a save has been confirmed.
        const std::wstring startsIn = row.listed ? folder : StartWithoutAFolder();

        std::wstring startFolder, message;
        // The message box follows the save dialog, in the same answering loop.
        DialogAnswerer answer({
            {kSaveCaption,
             [&](HWND dialog) {
                 startFolder = DialogFolder(dialog);
                 ConfirmFileName(dialog, output);
             }},
            ReadMessage(message),
        });
        SaveFlow();

        EXPECT_TRUE(answer.Answered());
        EXPECT_EQ(startFolder, startsIn);
        EXPECT_EQ(message, L"Done!");
        const std::string bytes = ReadFileBytes(output + L".json");
        EXPECT_EQ(bytes.find("\"Sub\" : {}") != std::string::npos, row.listed) << bytes;
        EXPECT_EQ(bytes.rfind(RootKeyLine(row.key), 0), 0u) << bytes;
        EXPECT_EQ(PathFieldText(), std::u16string(Utf16(row.field.c_str())))
            << "the field keeps its text";
    }
}

TEST_F(SaveFlowTest, AReadOnlyOutputGivesErrorWriteFileAndKeepsItsContent) {
    const std::wstring folder = MakeTempFolder(L"read-only");
    const std::wstring output = folder + L"\\tree.json";
    // A file left read-only by an interrupted run would keep the next line from writing the old
    // content.
    SetFileAttributesW(output.c_str(), FILE_ATTRIBUTE_NORMAL);
    std::ofstream(output.c_str(), std::ios::binary | std::ios::trunc) << "old content";
    ASSERT_TRUE(SetFileAttributesW(output.c_str(), FILE_ATTRIBUTE_READONLY));
    // Tries whether the attribute really refuses writing here. OPEN_EXISTING leaves the content
    // alone, and the handle is closed again before anything else touches the file.
    HANDLE probe =
        CreateFileW(output.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        SetFileAttributesW(output.c_str(), FILE_ATTRIBUTE_NORMAL);
        GTEST_SKIP() << "Wine running as root opens a read-only file for writing, so the save "
                        "would replace it; as an ordinary user, as on Windows, it is refused";
    }
    SetPathFieldText(Utf16(folder.c_str()));
    std::wstring message;
    DialogAnswerer answer({
        {kSaveCaption, [&](HWND dialog) { ConfirmFileName(dialog, output); }},
        ReadMessage(message),
    });
    SaveFlow();
    EXPECT_TRUE(answer.Answered());
    EXPECT_EQ(message, L"Error write file!");
    // The attribute is lifted before the last check, so the file can be overwritten or deleted
    // later even if that check fails.
    SetFileAttributesW(output.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(ReadFileBytes(output), "old content");
}

TEST_F(SaveFlowTest, AnEmptyFieldOpensNoDialog) {
    SetPathFieldText(u"");
    bool opened = false;
    DialogAnswerer answer(
        L"",
        [&](HWND dialog) {
            opened = true;
            // Should a dialog open after all, cancelling it lets SaveFlow return, so the test
            // fails on the flag and does not hang in a modal loop.
            Cancel(dialog);
        },
        500);
    SaveFlow();
    EXPECT_FALSE(opened);
}

} // namespace
} // namespace velmora::ui
