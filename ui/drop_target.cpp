/*
 * Turns a file list dragged over a window into a memory block that the program owns, and such a
 * block into text. DragEnter judges the data once and keeps the verdict in accepted_, from which
 * DragOver and Drop answer; DragLeave and Drop clear it. Drop fetches the list, has CopyDropList
 * duplicate it and moves the duplicate into the sink, so DroppedFilesText can read it after the
 * drag has ended.
 */
#include "drop_target.h"

#include "rules.h"

#include <shellapi.h>
#include <shlobj.h>

#include <cstring>
#include <new>
#include <utility>

namespace velmora::ui {

namespace {

FORMATETC FileListFormat() {
    return FORMATETC{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
}

class PathDropTarget final : public IDropTarget {
public:
    PathDropTarget(DropSink sink, void* context) noexcept : sink_(sink), context_(context) {}
    PathDropTarget(const PathDropTarget&) = delete;
    PathDropTarget& operator=(const PathDropTarget&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDropTarget)) {
            *object = static_cast<IDropTarget*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        return static_cast<ULONG>(InterlockedIncrement(&refs_));
    }
    ULONG STDMETHODCALLTYPE Release() override {
        // Kept in a local because refs_ is gone once the object has deleted itself.
        const LONG refs = InterlockedDecrement(&refs_);
        if (refs == 0) delete this;
        return static_cast<ULONG>(refs);
    }

    HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
        if (!effect) return E_INVALIDARG;
        FORMATETC format = FileListFormat();
        // Only S_OK means the format is there; S_FALSE would also pass a SUCCEEDED test.
        accepted_ = data && (*effect & DROPEFFECT_COPY) && data->QueryGetData(&format) == S_OK;
        *effect = Effect(*effect);
        return S_OK;
    }
    // The key state is not looked at: Shift, Ctrl or Alt never turn the drop
    // into a move or a link, so the source never deletes what was dragged.
    HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL, DWORD* effect) override {
        if (!effect) return E_INVALIDARG;
        *effect = Effect(*effect);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DragLeave() override {
        accepted_ = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
        if (!effect) return E_INVALIDARG;
        // Worked out first: the next two assignments overwrite both accepted_ and the allowed
        // effects it depends on.
        const bool wanted = Effect(*effect) == DROPEFFECT_COPY && data;
        accepted_ = false;
        *effect = DROPEFFECT_NONE;
        if (!wanted) return S_OK;
        // The data object is valid only during this call: copy the list now.
        FORMATETC format = FileListFormat();
        STGMEDIUM medium = {};
        if (FAILED(data->GetData(&format, &medium))) return S_OK;
        UniqueGlobal copy;
        if (medium.tymed == TYMED_HGLOBAL) copy = CopyDropList(medium.hGlobal);
        ReleaseStgMedium(&medium);
        if (copy && sink_(context_, std::move(copy))) *effect = DROPEFFECT_COPY;
        return S_OK;
    }

private:
    ~PathDropTarget() = default;

    // With copy and move allowed (1 | 2) an accepted drag gets copy (1); with move alone (2) it
    // gets none.
    DWORD Effect(DWORD allowed) const noexcept {
        return accepted_ && (allowed & DROPEFFECT_COPY) ? DROPEFFECT_COPY : DROPEFFECT_NONE;
    }

    // Starts at the creator's reference, so CreatePathDropTarget hands the object out without an
    // AddRef.
    LONG refs_ = 1;
    DropSink sink_;
    void* context_;
    bool accepted_ = false;
};

// Zero bytes after the copied block: two NUL code units at either alignment
// end the last path and the list even when the source left them out.
constexpr SIZE_T kListPadding = 8;

} // namespace

HRESULT CreatePathDropTarget(DropSink sink, void* context, IDropTarget** target) {
    if (!target) return E_POINTER;
    *target = nullptr;
    if (!sink) return E_INVALIDARG;
    auto* created = new (std::nothrow) PathDropTarget(sink, context);
    if (!created) return E_OUTOFMEMORY;
    *target = created;
    return S_OK;
}

UniqueGlobal CopyDropList(HGLOBAL files) {
    if (!files) return {};
    const SIZE_T size = GlobalSize(files);
    if (size < sizeof(DROPFILES)) return {};
    GlobalLocked source(files);
    if (!source.Data()) return {};
    DROPFILES header;
    std::memcpy(&header, source.Data(), sizeof header);
    // pFiles is the byte offset of the first path. An offset equal to size passes: with a bare
    // 20-byte header and pFiles 20, the list starts in the zero padding and reads as empty.
    if (header.pFiles < sizeof(DROPFILES) || header.pFiles > size) return {};
    UniqueGlobal copy(GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size + kListPadding));
    if (!copy) return {};
    // Declared after copy, so an early return unlocks the block before it is freed.
    GlobalLocked target(copy.Get());
    if (!target.Data()) return {};
    std::memcpy(target.Data(), source.Data(), size);
    return copy;
}

std::u16string DroppedFilesText(HGLOBAL files) {
    std::u16string text;
    if (!files) return text;
    // The block stays the caller's: DragFinish would free it, so it is not called here.
    auto drop = static_cast<HDROP>(files);
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    std::u16string path;
    for (UINT i = 0; i < count; ++i) {
        // Asked for with its real length, so a path of any length comes whole.
        const UINT length = DragQueryFileW(drop, i, nullptr, 0);
        // The length leaves out the closing NUL: for "C:\a.txt" it is 8, the buffer holds 9, and
        // the second resize cuts it back to 8.
        path.resize(length + 1);
        const UINT copied = DragQueryFileW(drop, i, Wide(path.data()), length + 1);
        path.resize(copied);
        AppendDroppedPath(text, path, i == 0);
    }
    return text;
}

} // namespace velmora::ui
