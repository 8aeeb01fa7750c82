#include "actions.h"

#include "dialogs.h"
#include "drop_target.h"
#include "main_window.h"
#include "rules.h"

#include <export.h>
#include <paths.h>

#include <ole2.h>

#include <new>

namespace velmora::ui {

namespace {

constexpr std::u16string_view kProgramTitle = u"Velmora";
constexpr std::u16string_view kFolderTitle = u"Please choose your path";
constexpr std::u16string_view kSaveTitle = u"Please choose file to save";
constexpr std::u16string_view kJsonFilter = u"TJSON (*.json)|*.json";

// The wait cursor for as long as it lives, then the cursor from before.
// The export runs on the window's thread, which takes no messages
// meanwhile, so no WM_SETCURSOR puts the class cursor back in between.
class WaitCursor {
public:
    WaitCursor() noexcept : previous_(SetCursor(LoadCursorW(nullptr, IDC_WAIT))) {}
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
    ~WaitCursor() { SetCursor(previous_); }

private:
    HCURSOR previous_;
};

// The export under the wait cursor, which is gone again before the caller
// shows the outcome; the export turns its own lack of memory into a failed
// result, so this ends the same way on every path.
int ExportShowingWait(std::u16string_view folderPath, std::u16string_view outputPath) {
    const WaitCursor wait;
    return ExportFolderTree(folderPath, outputPath);
}

// Keys and clicks that queued up while the export held the thread were
// meant for a window that could not answer them; taken by the message box
// that opens next, they would dismiss it before it is seen (Wine even
// places a click on what lies under it when it is taken). Messages sent
// to the window are still handled here, and the key state that the Escape
// test reads is the keyboard's own, which this leaves alone. With the
// mouse captured, a click taken away activates nothing, and no
// WM_SETCURSOR changes the cursor. Bounded, so input that never stops
// coming cannot keep the message from opening.
void DropInputQueuedMeanwhile() {
    constexpr int kMostDropped = 10000;
    HWND window = MainWindow();
    if (window) SetCapture(window);
    const bool captured = window && GetCapture() == window;
    MSG message;
    for (int i = 0;
         i < kMostDropped && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE | PM_QS_INPUT); ++i) {}
    if (captured) ReleaseCapture();
}

} // namespace

std::u16string PathFieldText() {
    HWND field = Gadget(kPathFieldId);
    std::u16string text;
    const int length = field ? GetWindowTextLengthW(field) : 0;
    if (length <= 0) return text;
    text.resize(static_cast<std::size_t>(length) + 1);
    const int copied = GetWindowTextW(field, Wide(text.data()), length + 1);
    text.resize(copied > 0 ? static_cast<std::size_t>(copied) : 0);
    return text;
}

void SetPathFieldText(std::u16string_view text) {
    const std::u16string terminated(text);
    SetWindowTextW(Gadget(kPathFieldId), Wide(terminated.c_str()));
}

void EnableFolderDrop() {
    HWND field = Gadget(kPathFieldId);
    ComPtr<IDropTarget> target;
    if (!field || FAILED(CreatePathDropTarget(QueueDropEvent, nullptr, target.Put()))) return;
    HRESULT result = RegisterDragDrop(field, target.Get());
    if (result == DRAGDROP_E_ALREADYREGISTERED) {
        RevokeDragDrop(field);
        result = RegisterDragDrop(field, target.Get());
    }
    // On success OLE holds its own reference until the registration is revoked.
    g_dropRegistered = SUCCEEDED(result);
}

void DisableFolderDrop() {
    if (g_dropRegistered) RevokeDragDrop(Gadget(kPathFieldId));
    g_dropRegistered = false;
}

void AcceptDrop() {
    try {
        const std::u16string text = DroppedFilesText(EventDropList());
        SetPathFieldText(FirstField(text));
    } catch (const std::bad_alloc&) {
        // The list could not be read: the text is empty.
        SetPathFieldText(u"");
    }
}

void BrowseForFolder() {
    try {
        const std::u16string folder = AskFolder(kFolderTitle, u"C:\\");
        if (!folder.empty()) SetPathFieldText(folder);
    } catch (const std::bad_alloc&) {}
}

void SaveFlow() {
    try {
        // A path pasted from "Copy as path" comes in quotation marks, which
        // no folder name can hold.
        const std::u16string fieldText = PathFieldText();
        const std::u16string folderPath = MakeFolderPath(WithoutEnclosingQuotes(fieldText));
        if (folderPath.empty()) return;
        const std::u16string chosen = AskSaveFile(kSaveTitle, folderPath, kJsonFilter, 0);
        if (chosen.empty()) return;
        const std::u16string outputPath = MakeOutputPath(chosen, SystemLowerCase);
        const int written = ExportShowingWait(folderPath, outputPath);
        DropInputQueuedMeanwhile();
        ShowMessage(kProgramTitle, written ? u"Done!" : u"Error write file!");
    } catch (const std::bad_alloc&) {
        // Nothing was written: the export itself turns its own lack of
        // memory into a failed result.
    }
}

} // namespace velmora::ui
