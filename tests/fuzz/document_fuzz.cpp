// The whole export on a random tree: an in-memory listing built from the
// input, with random names (quotation marks, backslashes, control
// characters, non-ASCII and lone surrogates among them), depths, empty
// folders, files, "." and "..", folders that cannot be listed, listings
// that fail part way and folders that repeat an ancestor.
// Properties: the file is valid JSON whose tree is the input tree, it is
// plain ASCII, and its length is that of EscapedText plus 9.
#include "export.h"
#include "fake_listing.h"
#include "json_tree.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

using velmora::testing::FakeEntry;
using velmora::testing::FakeListing;
using velmora::testing::JsonMember;

void Check(bool ok, const char* what, const std::string& detail = {}) {
    if (!ok) {
        std::fprintf(stderr, "property broken: %s %s\n", what, detail.c_str());
        std::abort();
    }
}

std::string g_file; // what the export wrote

class MemoryFile final : public velmora::OutputFile {
public:
    bool Write(const char* data, std::size_t n, velmora::SystemError&) override {
        g_file.append(data, n);
        return true;
    }
    bool Close(velmora::SystemError&) override { return true; }
    // Written as the bytes come: what reached it stays.
    void Abandon() override {}
};

std::unique_ptr<velmora::OutputFile> OpenMemory(std::u16string_view, velmora::SystemError&) {
    g_file.clear();
    return std::make_unique<MemoryFile>();
}

// The tree as generated, kept apart from the listing so that the expected
// document is worked out from it alone.
struct Folder {
    std::u16string path;
    struct Item {
        std::u16string name;
        bool folder;
        std::size_t child; // index into the folders, for a folder
    };
    std::vector<Item> items;
    bool listable = true;
    std::size_t readLimit = SIZE_MAX; // entries delivered before a read error
    bool repeatsAncestor = false;
    std::vector<std::size_t> ancestors;
};

char16_t NameUnit(FuzzedDataProvider& in) {
    static constexpr char16_t kInteresting[] = {
        u'a',   u'b',   u'.',   u' ',   u'"',   u'\\',  0x01, 0x1F, 0x7F, 0x80, 0xE9, 0x20AC,
        0xD83D, 0xDE00, 0xDC80, 0xDCFF, 0xD800, 0xFFFF, u'/', u'*', u'{', u'}', u',', u':'};
    char16_t c =
        in.ConsumeBool()
            ? kInteresting[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kInteresting) - 1)]
            : in.ConsumeIntegral<char16_t>();
    // The separator never occurs in a name, and 0 ends a name on every system.
    if (c == velmora::kPathSeparator || c == 0) c = u'_';
    return c;
}

std::u16string Name(FuzzedDataProvider& in, std::size_t maxLength) {
    std::u16string name(in.ConsumeIntegralInRange<std::size_t>(1, maxLength), u'x');
    for (char16_t& c : name) c = NameUnit(in);
    return name;
}

bool IsDot(std::u16string_view name) { return name == u"." || name == u".."; }

void ExpectedMembers(const std::vector<Folder>& folders, std::size_t f, std::size_t depth,
                     std::vector<JsonMember>& out) {
    const Folder& folder = folders[f];
    if (!folder.listable) return;
    const std::size_t n = std::min(folder.readLimit, folder.items.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Folder::Item& item = folder.items[i];
        if (!item.folder || IsDot(item.name)) continue;
        out.push_back(JsonMember{depth, item.name});
        if (!folders[item.child].repeatsAncestor)
            ExpectedMembers(folders, item.child, depth + 1, out);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<Folder> folders(1);
    folders[0].path = Name(in, 12);
    std::size_t budget = 300;
    // Breadth first: the folders vector grows while it is walked.
    for (std::size_t f = 0; f < folders.size() && in.remaining_bytes() > 0; ++f) {
        const std::uint8_t flags = in.ConsumeIntegral<std::uint8_t>();
        folders[f].listable = (flags & 0x07) != 0;
        if (f > 0 && (flags & 0x38) == 0x38) folders[f].repeatsAncestor = true;
        const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 6);
        if ((flags & 0xC0) == 0xC0)
            folders[f].readLimit = in.ConsumeIntegralInRange<std::size_t>(0, count);
        std::set<std::u16string> seen;
        for (std::size_t i = 0; i < count && budget > 0; ++i, --budget) {
            const int kind = in.ConsumeIntegralInRange<int>(0, 9);
            Folder::Item item;
            item.name = kind == 1 ? u"." : kind == 2 ? u".." : Name(in, 8);
            item.folder = kind != 0;
            if (!seen.insert(item.name).second) continue; // one name per folder
            if (item.folder && !IsDot(item.name) && folders[f].ancestors.size() < 40) {
                item.child = folders.size();
                Folder child;
                child.path = folders[f].path + velmora::kPathSeparator + item.name;
                child.ancestors = folders[f].ancestors;
                child.ancestors.push_back(f);
                folders.push_back(std::move(child));
            } else {
                item.child = SIZE_MAX;
                if (item.folder && !IsDot(item.name)) item.folder = false; // too deep: a file
            }
            folders[f].items.push_back(std::move(item));
        }
        // The fake listing reads past its entries when told to fail later
        // than its last one; a read error is only ever within them.
        folders[f].readLimit = std::min(folders[f].readLimit, folders[f].items.size());
    }

    FakeListing listing;
    for (const Folder& folder : folders) {
        if (!folder.listable) continue;
        std::vector<FakeEntry> entries;
        for (const Folder::Item& item : folder.items)
            entries.push_back(FakeEntry{item.name, item.folder});
        listing.Add(folder.path, std::move(entries));
        if (folder.readLimit != SIZE_MAX) listing.FailAfter(folder.path, folder.readLimit);
    }
    for (Folder& folder : folders) {
        if (!folder.repeatsAncestor) continue;
        // Which ancestor it repeats: the input says, the nearest by default.
        const std::size_t a = folder.ancestors[folder.path.size() % folder.ancestors.size()];
        listing.SameFolder(folder.path, folders[a].path);
    }

    std::vector<JsonMember> expected{JsonMember{0, folders[0].path}};
    ExpectedMembers(folders, 0, 1, expected);

    Check(velmora::ExportFolderTree(folders[0].path, u"out", listing, &OpenMemory) != 0,
          "the export succeeds");
    Check(listing.OpenSlots() == 0 && listing.doubleOpens == 0,
          "listings are closed, never reopened");
    Check(g_file.size() == velmora::EscapedText.size() + 9, "length is EscapedText plus 9");
    Check(g_file.compare(0, 3, "{\r\n") == 0, "first line");
    Check(g_file.size() >= 6 && g_file.compare(g_file.size() - 6, 6, "}\r\n}\r\n") == 0,
          "last lines");
    std::vector<JsonMember> members;
    std::string error;
    Check(velmora::testing::ParseJsonTree(g_file, members, error), "valid JSON",
          error + "\n" + g_file);
    Check(members == expected, "the tree of the file is the input tree", g_file);
    return 0;
}
