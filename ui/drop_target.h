// PathDropTarget: the OLE drop target of the path field. It accepts a file
// list (CF_HDROP in global memory) as a copy only, and hands a private copy
// of each dropped list to a sink, which queues it for the event loop.
#pragma once

#include "win32_handles.h"

#include <ole2.h>

#include <string>

namespace velmora::ui {

// Takes ownership of a dropped file list; false when it could not be kept.
// Called on the window thread from inside IDropTarget::Drop; never throws.
using DropSink = bool (*)(void* context, UniqueGlobal files);

// A new PathDropTarget holding one reference, in *target.
HRESULT CreatePathDropTarget(DropSink sink, void* context, IDropTarget** target);

// A private copy of a CF_HDROP block, or an empty owner when the block is not
// a well-formed file list. The copy ends in zero bytes that the block itself
// may lack, so reading it can never run past its end.
UniqueGlobal CopyDropList(HGLOBAL files);

// Every path of a file list in index order, one line feed between
// neighbours; empty when the list holds none.
std::u16string DroppedFilesText(HGLOBAL files);

} // namespace velmora::ui
