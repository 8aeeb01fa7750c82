// MainWindow, its three gadgets and the event queue that the window and the
// drop target fill and the event loop empties.
#pragma once

#include "win32_handles.h"

#include <cstddef>

namespace velmora::ui {

// The program's instance, for the window class and the icon.
extern HINSTANCE g_hinst;
// Whether PathField holds the drop registration, which must be revoked
// while OLE is still initialised.
extern bool g_dropRegistered;

// Gadget numbers, which are also the control identifiers.
constexpr int kPathFieldId = 0;
constexpr int kBrowseButtonId = 1;
constexpr int kSaveButtonId = 2;
constexpr int kGadgetCount = 3;

// None: a message was taken that raised no event. Window: an event of the
// window itself (activation, moving, sizing, repainting, a click on its
// background), which the loop takes without acting on it.
enum class EventKind { None, Window, Gadget, GadgetDrop, CloseWindow };

constexpr int kClientWidth = 300;
constexpr int kClientHeight = 50;
constexpr DWORD kMainWindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

// Creates MainWindow hidden, centres it, shows it and creates the gadgets.
// False when the window could not be created; nothing is shown then.
bool OpenMainWindow();
// Destroys MainWindow and its gadgets and drops every queued event.
void CloseMainWindow();

HWND MainWindow();
HWND Gadget(int id);

// The kind of the oldest queued event; with none queued, waits for the next
// message, dispatches it and returns EventKind::None. Returns once per
// message taken and once per queued event; a quit message reads as a close
// request.
EventKind WaitForEvent();
// The gadget number of the event WaitForEvent returned last (-1 for none).
int EventGadget();
// The file list of the GadgetDropEvent returned last, until the next
// WaitForEvent; null for other events.
HGLOBAL EventDropList();

// How many events wait in the queue (the tests drain it).
std::size_t QueuedEventCount();

// The DropSink of PathDropTarget: queues a GadgetDropEvent for PathField.
bool QueueDropEvent(void* context, UniqueGlobal files);

} // namespace velmora::ui
