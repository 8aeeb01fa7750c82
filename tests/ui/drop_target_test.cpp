// PathDropTarget driven in process with a data object of our own: which
// drags it accepts, that modifier keys never change the effect, what a drop
// hands on, and the registration on the real path field.
#include "actions.h"
#include "drop_target.h"
#include "main_window.h"
#include "win32_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::ui {
namespace {

using testing::FakeDataObject;
using testing::MakeDropList;
using testing::Printable;

// Takes the place of the event queue behind the drop target. calls counts refused lists as well as
// accepted ones, accept set to false makes the sink report failure, and lists keeps the accepted
// blocks alive so that a test can read them after the drop.
struct SinkRecord {
    int calls = 0;
    bool accept = true;
    std::vector<UniqueGlobal> lists;
};

// context is the pointer given to CreatePathDropTarget, here a SinkRecord. The list arrives by
// value, so the sink owns it: an accepted one moves into the record, and a refused one ends with
// the parameter when the function returns.
bool RecordingSink(void* context, UniqueGlobal files) {
    auto* record = static_cast<SinkRecord*>(context);
    ++record->calls;
    if (!record->accept) return false;
    record->lists.push_back(std::move(files));
    return true;
}

class DropTargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT, since Drag calls through target and could not go on without one.
        ASSERT_EQ(CreatePathDropTarget(RecordingSink, &sink, target.Put()), S_OK);
        data.files = MakeDropList({u"C:\\First", u"D:\\Second"});
    }

    // DragEnter, DragOver and Drop with the same allowed effects and keys;
    // returns the three effects handed back.
    std::vector<DWORD> Drag(DWORD allowed, DWORD keys) {
        // effect goes both ways: the source's allowed mask goes in and the target's answer comes
        // out in the same variable. It is therefore set to allowed before every call; otherwise
        // DragOver would take the answer of DragEnter for the source's mask, and one
        // DROPEFFECT_NONE would refuse the rest of the drag.
        std::vector<DWORD> effects;
        DWORD effect = allowed;
        EXPECT_EQ(target->DragEnter(&data, keys, POINTL{5, 5}, &effect), S_OK);
        effects.push_back(effect);
        effect = allowed;
        EXPECT_EQ(target->DragOver(keys, POINTL{6, 6}, &effect), S_OK);
        effects.push_back(effect);
        effect = allowed;
        EXPECT_EQ(target->Drop(&data, keys, POINTL{6, 6}, &effect), S_OK);
        effects.push_back(effect);
        return effects;
    }

    // The order matters: members are destroyed from last to first, so target goes before the
    // record whose address it was given.
    SinkRecord sink;
    FakeDataObject data;
    ComPtr<IDropTarget> target;
};

TEST_F(DropTargetTest, AcceptsOnlyAFileListThatMayBeCopiedAndAlwaysAsACopy) {
    // The three bits are 1, 2 and 4, so this mask is 7 and a move or link is on offer wherever a
    // row uses it.
    constexpr DWORD kAllEffects = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK;
    struct Row {
        const char* name;
        bool offerFiles;
        DWORD allowed;
        DWORD keys;
        // One value for all three calls: what the user sees while dragging must agree with what
        // the drop then reports.
        DWORD expected;
    };
    const std::vector<Row> rows = {
        {"copy allowed", true, DROPEFFECT_COPY, MK_LBUTTON, DROPEFFECT_COPY},
        {"every effect allowed", true, kAllEffects, MK_LBUTTON, DROPEFFECT_COPY},
        {"shift (move) held", true, kAllEffects, MK_LBUTTON | MK_SHIFT, DROPEFFECT_COPY},
        {"ctrl+shift (link) held", true, kAllEffects, MK_LBUTTON | MK_SHIFT | MK_CONTROL,
         DROPEFFECT_COPY},
        {"alt held", true, kAllEffects, MK_LBUTTON | MK_ALT, DROPEFFECT_COPY},
        {"right button", true, kAllEffects, MK_RBUTTON, DROPEFFECT_COPY},
        {"source allows only a move", true, DROPEFFECT_MOVE, MK_LBUTTON, DROPEFFECT_NONE},
        {"source allows only a link", true, DROPEFFECT_LINK, MK_LBUTTON, DROPEFFECT_NONE},
        {"no file list (dragged text)", false, kAllEffects, MK_LBUTTON, DROPEFFECT_NONE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        data.offerFiles = row.offerFiles;
        // One target and one record serve all rows, so calls keeps growing and each row looks at
        // the difference: 1 for an accepted drop, 0 for a refused one.
        const int callsBefore = sink.calls;
        const std::vector<DWORD> effects = Drag(row.allowed, row.keys);
        EXPECT_EQ(effects[0], row.expected) << "DragEnter";
        EXPECT_EQ(effects[1], row.expected) << "DragOver";
        EXPECT_EQ(effects[2], row.expected) << "Drop";
        EXPECT_EQ(sink.calls - callsBefore, row.expected == DROPEFFECT_COPY ? 1 : 0);
    }
}

TEST_F(DropTargetTest, ARefusedDragStaysRefusedUntilItLeaves) {
    // Copy is allowed below, so the missing file list is the one reason left for a refusal.
    data.offerFiles = false;
    DWORD effect = DROPEFFECT_COPY;
    target->DragEnter(&data, MK_LBUTTON, POINTL{}, &effect);
    // The object starts offering files mid-drag: the decision made on entry stands.
    data.offerFiles = true;
    // DragEnter has overwritten effect with its answer; without this line DragOver would be
    // offered nothing and the check would prove little.
    effect = DROPEFFECT_COPY;
    target->DragOver(MK_LBUTTON, POINTL{}, &effect);
    EXPECT_EQ(effect, DROPEFFECT_NONE);
    target->DragLeave();
    // A new DragEnter decides afresh. The object offers files by now, so the earlier refusal must
    // not carry over past DragLeave.
    EXPECT_EQ(Drag(DROPEFFECT_COPY, MK_LBUTTON),
              (std::vector<DWORD>{DROPEFFECT_COPY, DROPEFFECT_COPY, DROPEFFECT_COPY}));
}

TEST_F(DropTargetTest, DragOverLooksAtWhatTheSourceAllowsInThatCall) {
    DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
    target->DragEnter(&data, MK_LBUTTON, POINTL{}, &effect);
    // Copy was in the mask on entry and is gone now, so a target that remembered the first mask
    // would still answer copy here.
    effect = DROPEFFECT_MOVE;
    target->DragOver(MK_LBUTTON | MK_SHIFT, POINTL{}, &effect);
    EXPECT_EQ(effect, DROPEFFECT_NONE);
    effect = DROPEFFECT_MOVE;
    // No DragLeave comes before this, as in a real drag that ends in a drop. The refusal must also
    // keep the sink from being called.
    target->Drop(&data, MK_LBUTTON, POINTL{}, &effect);
    EXPECT_EQ(effect, DROPEFFECT_NONE);
    EXPECT_EQ(sink.calls, 0);
}

TEST_F(DropTargetTest, TheEventCarriesACopyOfTheList) {
    Drag(DROPEFFECT_COPY, MK_LBUTTON);
    ASSERT_EQ(sink.lists.size(), 1u);
    // Different handles show that the sink did not simply get the source's block.
    EXPECT_NE(sink.lists[0].Get(), data.files);
    // The source's block changes after the drop (or is freed): the copy not.
    GlobalFree(data.files);
    // The freed handle has to be replaced, because the data object frees whatever files holds when
    // it is destroyed.
    data.files = MakeDropList({u"X:\\Other"});
    EXPECT_EQ(DroppedFilesText(sink.lists[0].Get()), u"C:\\First\nD:\\Second");
    // GetData names the object as pUnkForRelease and raises refs from 1 to 2; releasing the medium
    // brings it back to 1. A medium left unreleased would show as 2.
    EXPECT_EQ(data.refs, 1) << "the medium was released";
}

TEST_F(DropTargetTest, FailedOrMalformedDataQueuesNothing) {
    struct Row {
        const char* name;
        HRESULT getData;
        std::vector<char> block; // empty: the list from SetUp
        bool refusedBySink;
    };
    // The header claims that the names start at byte 4096, while the block is 24 bytes long: 20
    // for the header and the 4 zero bytes added below.
    DROPFILES beyond = {};
    beyond.pFiles = 4096;
    beyond.fWide = TRUE;
    std::vector<char> beyondBlock(reinterpret_cast<char*>(&beyond),
                                  reinterpret_cast<char*>(&beyond + 1));
    beyondBlock.resize(beyondBlock.size() + 4);
    const std::vector<Row> rows = {
        {"GetData fails", E_OUTOFMEMORY, {}, false},
        {"GetData reports a bad format", DV_E_FORMATETC, {}, false},
        {"block smaller than its header", S_OK, {'x', 'y', 'z'}, false},
        {"file list starts beyond the block", S_OK, beyondBlock, false},
        {"event cannot be queued", S_OK, {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        data.getDataResult = row.getData;
        sink.accept = !row.refusedBySink;
        if (!row.block.empty()) {
            GlobalFree(data.files);
            data.files = GlobalAlloc(GMEM_MOVEABLE, row.block.size());
            std::memcpy(GlobalLock(data.files), row.block.data(), row.block.size());
            GlobalUnlock(data.files);
        }
        const std::vector<DWORD> effects = Drag(DROPEFFECT_COPY, MK_LBUTTON);
        // The fake's QueryGetData looks at neither getDataResult nor the block's content, so
        // nothing is known to be wrong until Drop fetches the data.
        EXPECT_EQ(effects[0], static_cast<DWORD>(DROPEFFECT_COPY)) << "the drag itself looks fine";
        EXPECT_EQ(effects[2], static_cast<DWORD>(DROPEFFECT_NONE)) << "Drop";
        EXPECT_TRUE(sink.lists.empty());
        // A failing GetData adds no reference, but a malformed block comes with a successful one,
        // so the target has to release the medium on that path too.
        EXPECT_EQ(data.refs, 1);
    }
}

TEST_F(DropTargetTest, ADropWithoutAPathGivesAnEmptyText) {
    GlobalFree(data.files);
    // With no paths the block is the header and a single wide NUL, 22 bytes: well formed, so the
    // drop counts as a copy and still reaches the sink.
    data.files = MakeDropList({});
    EXPECT_EQ(Drag(DROPEFFECT_COPY, MK_LBUTTON)[2], static_cast<DWORD>(DROPEFFECT_COPY));
    ASSERT_EQ(sink.lists.size(), 1u);
    EXPECT_EQ(DroppedFilesText(sink.lists[0].Get()), u"");
}

TEST(DroppedFilesText, ReadsWideAnsiLongAndUnterminatedLists) {
    // 3 + 1500 + 5 = 1508 code units, far beyond the 260 of MAX_PATH, so a fixed buffer of that
    // size would cut it.
    const std::u16string longPath = u"C:\\" + std::u16string(1500, u'd') + u"\\leaf";
    struct Row {
        const char* name;
        UniqueGlobal list;
        std::u16string expected;
    };
    // An array builds its rows in place; a vector filled from a braced list would copy each row,
    // and with it the owner of the handle.
    Row rows[] = {
        {"wide, three paths", UniqueGlobal(MakeDropList({u"C:\\A", u"C:\\B b", u"E:\\"})),
         u"C:\\A\nC:\\B b\nE:\\"},
        {"ANSI", UniqueGlobal(MakeDropList({u"C:\\Ansi", u"D:\\Two"}, false)),
         u"C:\\Ansi\nD:\\Two"},
        {"beyond MAX_PATH", UniqueGlobal(MakeDropList({longPath})), longPath},
        {"non-ASCII", UniqueGlobal(MakeDropList({u"C:\\Caf\u00E9\\\u65E5"})),
         u"C:\\Caf\u00E9\\\u65E5"},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        UniqueGlobal copy = CopyDropList(row.list.Get());
        ASSERT_TRUE(copy);
        EXPECT_EQ(DroppedFilesText(copy.Get()), row.expected);
    }

    // A source that leaves out the final NULs: the copy ends the list.
    UniqueGlobal unterminated(MakeDropList({u"C:\\Cut"}));
    // The path has 6 code units, so 7 take in its own NUL but not the one that closes the list: 20
    // + 14 = 34 bytes of the full 36.
    const SIZE_T cut = sizeof(DROPFILES) + 7 * sizeof(wchar_t);
    UniqueGlobal shortBlock(GlobalAlloc(GMEM_MOVEABLE, cut));
    std::memcpy(GlobalLock(shortBlock.Get()), GlobalLock(unterminated.Get()), cut);
    GlobalUnlock(shortBlock.Get());
    GlobalUnlock(unterminated.Get());
    UniqueGlobal copy = CopyDropList(shortBlock.Get());
    ASSERT_TRUE(copy);
    EXPECT_EQ(Printable(DroppedFilesText(copy.Get())), "C:\\Cut");
}

TEST(PathDropTarget, AnswersOnlyIUnknownAndIDropTarget) {
    SinkRecord sink;
    ComPtr<IDropTarget> target;
    ASSERT_EQ(CreatePathDropTarget(RecordingSink, &sink, target.Put()), S_OK);
    void* object = nullptr;
    EXPECT_EQ(target->QueryInterface(IID_IUnknown, &object), S_OK);
    // Each successful QueryInterface adds a reference. Without these releases the counts of 2 and
    // 1 checked below would not come out.
    static_cast<IUnknown*>(object)->Release();
    EXPECT_EQ(target->QueryInterface(IID_IDropTarget, &object), S_OK);
    static_cast<IUnknown*>(object)->Release();
    EXPECT_EQ(target->QueryInterface(IID_IDataObject, &object), E_NOINTERFACE);
    // object still held the pointer from the query before, so null here means that the failed call
    // cleared it.
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(target->AddRef(), 2u);
    EXPECT_EQ(target->Release(), 1u);
    EXPECT_EQ(CreatePathDropTarget(nullptr, nullptr, target.Put()), E_INVALIDARG);
}

// A drop target that only counts its references, to see OLE take and give
// them back around registration.
class CountingTarget final : public IDropTarget {
public:
    // The one reference is the test's own. Release deletes nothing, so the object can live on the
    // stack and its count can be read at any time.
    LONG refs = 1;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDropTarget)) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    HRESULT STDMETHODCALLTYPE DragEnter(IDataObject*, DWORD, POINTL, DWORD* e) override {
        *e = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL, DWORD* e) override {
        *e = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DragLeave() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Drop(IDataObject*, DWORD, POINTL, DWORD* e) override {
        *e = 0;
        return S_OK;
    }
};

using FolderDropTest = testing::LiveWindowTest;

TEST_F(FolderDropTest, ReplacesARegistrationThatIsAlreadyThere) {
    CountingTarget stale;
    HWND field = Gadget(kPathFieldId);
    ASSERT_EQ(RegisterDragDrop(field, &stale), S_OK);
    // Makes sure that OLE holds a reference now; otherwise the later return to 1 would say
    // nothing.
    ASSERT_GT(stale.refs, 1);
    EnableFolderDrop();
    EXPECT_EQ(stale.refs, 1) << "the old registration was revoked";
    EXPECT_EQ(RegisterDragDrop(field, &stale), DRAGDROP_E_ALREADYREGISTERED) << "ours is in place";
    DisableFolderDrop();
    // Revoking by hand must find nothing, which shows that DisableFolderDrop removed the
    // registration itself.
    EXPECT_EQ(RevokeDragDrop(field), DRAGDROP_E_NOTREGISTERED);
    // The refused second registration must not have kept a reference either.
    EXPECT_EQ(stale.refs, 1);
}

TEST_F(FolderDropTest, AcceptDropPutsTheFirstPathIntoThePathField) {
    SetPathFieldText(u"half-typed text");
    // Clears events left from setting the text, so that the first WaitForEvent below meets the
    // drop.
    testing::DrainEvents();
    const std::u16string longPath = u"C:\\" + std::u16string(600, u'p');
    struct Row {
        const char* name;
        std::vector<std::u16string> paths;
        std::u16string expected;
    };
    // The rows share one field, so each must replace the text of the row before; the last one
    // empties a field that held the 603 code units of longPath.
    const std::vector<Row> rows = {
        {"several paths: index 0 wins",
         {u"C:\\Users\\Folder", u"C:\\Other", u"C:\\file.txt"},
         u"C:\\Users\\Folder"},
        {"a drive root keeps its backslash", {u"E:\\"}, u"E:\\"},
        {"a path longer than MAX_PATH arrives whole", {longPath, u"C:\\B"}, longPath},
        {"a list without a path empties the field", {}, u""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The queue takes over the list, so the test frees nothing.
        ASSERT_TRUE(QueueDropEvent(nullptr, UniqueGlobal(MakeDropList(row.paths))));
        ASSERT_EQ(WaitForEvent(), EventKind::GadgetDrop);
        EXPECT_EQ(EventGadget(), kPathFieldId);
        ASSERT_NE(EventDropList(), nullptr);
        // Has to run before the next event is fetched, since the list belongs to the current one.
        AcceptDrop();
        EXPECT_EQ(PathFieldText(), row.expected);
        testing::DrainEvents();
        EXPECT_EQ(EventDropList(), nullptr) << "the list lives until the next event only";
    }
}

} // namespace
} // namespace velmora::ui
