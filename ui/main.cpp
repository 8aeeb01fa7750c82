// velmora.exe: the window, the event loop and the ordered shut-down.
#include "actions.h"
#include "main_window.h"

#include <commctrl.h>
#include <ole2.h>

using namespace velmora::ui;

namespace {

void RunEventLoop() {
    for (;;) {
        const EventKind kind = WaitForEvent();
        // Only "down now" counts, wherever the focus is; the event just
        // taken is not handled.
        if (GetAsyncKeyState(VK_ESCAPE) & 0x8000) return;
        if (kind == EventKind::Gadget) {
            if (EventGadget() == kSaveButtonId)
                SaveFlow();
            else if (EventGadget() == kBrowseButtonId)
                BrowseForFolder();
        } else if (kind == EventKind::GadgetDrop) {
            AcceptDrop();
        } else if (kind == EventKind::CloseWindow) {
            return;
        }
    }
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    g_hinst = instance;
    // The drop target and the folder browser need OLE; the program runs on
    // without it.
    const HRESULT ole = OleInitialize(nullptr);
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);

    if (OpenMainWindow()) {
        EnableFolderDrop();
        RunEventLoop();
    }

    // The drop registration goes while OLE still runs and the field exists.
    DisableFolderDrop();
    CloseMainWindow();
    if (SUCCEEDED(ole)) OleUninitialize();
    // Exit code 0 on every path, whatever happened above; threads that the
    // shell and OLE started for the dialogs end with the process instead of
    // being waited for.
    ExitProcess(0);
}
