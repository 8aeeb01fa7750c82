// The resources linked into the built programs, read back from them: icon
// group 1 of both with its four images, velmora.exe's manifest 1 (as text
// and as the loader reads it), the version and nothing else; and the
// version of both programs as Windows reads it.
#include "velmora_version.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <utility>
#include <string>
#include <vector>

namespace {

// Checks the icon, manifest and version resources of the two built executables, both as raw bytes
// and through the system calls that interpret them. The icon, manifest text and enumeration tests
// map a program as data, so none of its code runs, and ProgramResource hands them copies of the
// bytes that outlive the module. The activation context and version tests go by the program's path
// and need no loaded module. The fixture serves velmora.exe alone, while the plain tests loop over
// both programs and name the current one in the trace.
#define WIDEN_TEXT(text) L##text
// The second step lets the argument expand before L is pasted on. WIDEN_TEXT(VELMORA_VERSION_TEXT)
// used directly would give the unknown name LVELMORA_VERSION_TEXT.
#define WIDEN(text) WIDEN_TEXT(text)

#pragma pack(push, 2)
// One image's record in an icon group, 14 bytes long. With default packing the compiler would pad
// it to 16, and each record after the first would be read from the wrong place.
struct GroupIconEntry {
    BYTE width, height, colourCount, reserved;
    WORD planes, bitCount;
    DWORD bytesInRes;
    // The resource id of the RT_ICON that holds the image; an .ico file has a file offset in this
    // place.
    WORD id;
};
// The 6 bytes before the records, which follow without a gap.
struct GroupIconHeader {
    WORD reserved, type, count;
};
#pragma pack(pop)

// A resource of a program loaded as data, or empty when it has none.
std::string ProgramResource(HMODULE module, LPCWSTR type, LPCWSTR name) {
    // FindResourceW takes the name before the type, the reverse of this helper's order.
    HRSRC found = FindResourceW(module, name, type);
    if (!found) return {};
    const char* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
    // LockResource gives a pointer into the mapped module and nothing to free. The copy stays
    // valid after FreeLibrary, and the explicit length keeps NUL bytes inside the data.
    return std::string(data, SizeofResource(module, found));
}

class ResourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Mapped as data, the program has no entry point run and no imports resolved, so only its
        // resources can be used through this handle.
        module_ = LoadLibraryExW(VELMORA_EXE, nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr)
            << "cannot load " << testing::PrintToString(std::wstring(VELMORA_EXE));
    }
    void TearDown() override {
        // TearDown also runs when the assertion in SetUp failed, and then there is no module to
        // free.
        if (module_) FreeLibrary(module_);
    }
    std::string Resource(LPCWSTR type, LPCWSTR name) const {
        return ProgramResource(module_, type, name);
    }
    HMODULE module_ = nullptr;
};

// Both programs carry the one icon: the two small images of the window's
// design, and a 48 x 48 and a 256 x 256 one, the largest as PNG, as
// Windows takes that size, so that Explorer's large views need not blow the
// small ones up. For each size the system picks the image made for it.
TEST(ProgramIcon, IconGroupOneOfBothProgramsHoldsTheSmallImagesAnd48And256) {
    struct Expected {
        int size, bits;
        bool png;
    };
    // The order matters: row i is compared with record i of the group, so a new image in the icon
    // needs its row at the same position.
    const Expected expected[] = {{32, 8, false}, {16, 32, false}, {48, 32, false}, {256, 32, true}};
    constexpr int kImages = static_cast<int>(std::size(expected));
    for (const wchar_t* path : {VELMORA_EXE, VELMORA_EXPORT_EXE}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(path)));
        HMODULE module = LoadLibraryExW(path, nullptr,
                                        LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module, nullptr);
        const std::string group = ProgramResource(module, RT_GROUP_ICON, MAKEINTRESOURCEW(1));
        ASSERT_GE(group.size(), sizeof(GroupIconHeader));
        const auto* header = reinterpret_cast<const GroupIconHeader*>(group.data());
        EXPECT_EQ(header->type, 1);
        ASSERT_EQ(header->count, kImages);
        // For four images this is 6 + 4 * 14 = 62 bytes. Together with the count it keeps the
        // record reads below inside the data.
        ASSERT_EQ(group.size(), sizeof(GroupIconHeader) + kImages * sizeof(GroupIconEntry));
        const auto* entries =
            reinterpret_cast<const GroupIconEntry*>(group.data() + sizeof(GroupIconHeader));
        for (int i = 0; i < kImages; ++i) {
            SCOPED_TRACE(expected[i].size);
            // A width or height of 256 is written as 0.
            EXPECT_EQ(entries[i].width, expected[i].size % 256);
            EXPECT_EQ(entries[i].height, expected[i].size % 256);
            EXPECT_EQ(entries[i].bitCount, expected[i].bits);
            // The image itself says the same.
            const std::string image =
                ProgramResource(module, RT_ICON, MAKEINTRESOURCEW(entries[i].id));
            if (expected[i].png) {
                // The 8-byte signature, the length and type of the first chunk at 4 bytes each,
                // and the 13 bytes of IHDR data: 29 in all. The highest byte read below is number
                // 25.
                ASSERT_GE(image.size(), 8u + 8u + 13u);
                EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
                EXPECT_EQ(image.substr(12, 4), "IHDR");
                // PNG numbers are big-endian: the bytes 0, 0, 1, 0 give 256. The casts come first
                // because a plain char may be signed, and a byte from 0x80 up would then spread
                // its sign over the higher bits.
                const auto big = [&](std::size_t at) {
                    return (static_cast<unsigned char>(image[at]) << 24) |
                           (static_cast<unsigned char>(image[at + 1]) << 16) |
                           (static_cast<unsigned char>(image[at + 2]) << 8) |
                           static_cast<unsigned char>(image[at + 3]);
                };
                // The IHDR data starts at byte 16 with the width, followed by the height at 20,
                // the bit depth at 24 and the colour type at 25.
                EXPECT_EQ(big(16), 256u);
                EXPECT_EQ(big(20), 256u);
                EXPECT_EQ(image[24], 8) << "bits per sample";
                EXPECT_EQ(image[25], 6) << "colour with alpha";
            } else {
                ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER));
                // An icon image that is not a PNG starts directly with this header, without the
                // file header of a .bmp.
                const auto* bitmap = reinterpret_cast<const BITMAPINFOHEADER*>(image.data());
                EXPECT_EQ(bitmap->biWidth, expected[i].size);
                // The height counts the colour rows and the mask rows stacked on each other, so
                // the 32 pixel image says 64.
                EXPECT_EQ(bitmap->biHeight, 2 * expected[i].size) << "colours and mask";
                EXPECT_EQ(bitmap->biBitCount, expected[i].bits);
            }
            // Asked for this size, the system takes this image, and makes
            // an icon of it of this size.
            const int chosen = LookupIconIdFromDirectoryEx(
                reinterpret_cast<BYTE*>(const_cast<char*>(group.data())), TRUE, expected[i].size,
                expected[i].size, LR_DEFAULTCOLOR);
            EXPECT_EQ(chosen, entries[i].id);
            HICON icon =
                CreateIconFromResourceEx(reinterpret_cast<BYTE*>(const_cast<char*>(image.data())),
                                         static_cast<DWORD>(image.size()), TRUE, 0x00030000,
                                         expected[i].size, expected[i].size, LR_DEFAULTCOLOR);
            ASSERT_NE(icon, nullptr) << "error " << GetLastError();
            ICONINFO info = {};
            // GetIconInfo creates new bitmaps that belong to the caller, so they are deleted
            // below, apart from the icon.
            ASSERT_TRUE(GetIconInfo(icon, &info));
            BITMAP colour = {};
            // A monochrome icon has no colour bitmap and keeps both halves in the mask, which
            // doubles its height. That is why only the width is compared.
            GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof colour, &colour);
            EXPECT_EQ(colour.bmWidth, expected[i].size);
            if (info.hbmColor) DeleteObject(info.hbmColor);
            if (info.hbmMask) DeleteObject(info.hbmMask);
            DestroyIcon(icon);
        }
        EXPECT_NE(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, 16, 16, 0), nullptr);
        FreeLibrary(module);
    }
}

TEST_F(ResourcesTest, ManifestOneBindsCommonControlsSixAndRunsAsInvokerAndDeclaresNothingElse) {
    const std::string manifest = Resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
    ASSERT_FALSE(manifest.empty());
    // These are matched as exact text, so even a harmless change of quotes, spacing or attribute
    // order in the manifest fails the test.
    const std::vector<std::string> present = {
        "name=\"Microsoft.Windows.Common-Controls\"",
        "version=\"6.0.0.0\"",
        "version=\"1.0.0.0\"",
        "publicKeyToken=\"6595b64144ccf1df\"",
        "<trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">",
        "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
    };
    for (const std::string& text : present)
        EXPECT_NE(manifest.find(text), std::string::npos) << text;
    // Both identities are for x86, and there are exactly two.
    std::size_t identities = 0, x86 = 0;
    // The position moves one past each match, as find would otherwise return the same match for
    // ever.
    for (std::size_t at = 0; (at = manifest.find("<assemblyIdentity", at)) != std::string::npos;
         ++at)
        ++identities;
    for (std::size_t at = 0;
         (at = manifest.find("processorArchitecture=\"x86\"", at)) != std::string::npos; ++at)
        ++x86;
    EXPECT_EQ(identities, 2u);
    EXPECT_EQ(x86, 2u);
    // The search covers the whole text, so one of these words in a manifest comment would fail it
    // too.
    for (const char* absent : {"longPathAware", "dpiAware", "dpiAwareness", "compatibility",
                               "highestAvailable", "requireAdministrator"})
        EXPECT_EQ(manifest.find(absent), std::string::npos) << absent;
}

// What QueryActCtxW answers for one class (and index), in a buffer of the
// size it asks for; empty when it fails.
std::vector<char> QueryContext(HANDLE context, void* index, ULONG infoClass) {
    SIZE_T needed = 0;
    // The first call has no buffer and is expected to fail; it only reports the size. If that
    // stays 0 there is nothing to fetch, and the result is empty.
    QueryActCtxW(0, context, index, infoClass, nullptr, 0, &needed);
    std::vector<char> buffer(needed);
    if (needed == 0 ||
        !QueryActCtxW(0, context, index, infoClass, buffer.data(), buffer.size(), &needed))
        buffer.clear();
    return buffer;
}

// The manifest as the loader reads it: an activation context made from
// resource 1 of each program. Where the execution level sits in the wrong
// element, or the XML is broken, the level reads as unspecified (or no
// context is made), and the program would again be a legacy one whose
// writes into protected folders are redirected. Windows' redirection
// itself cannot be shown under Wine, which has none.
TEST(ProgramManifest, ActivationContextRunsAsInvokerWithoutUiAccessAndBindsWhatItNeeds) {
    struct Row {
        const wchar_t* path;
        ULONG assemblies;         // its own, and those it depends on
        const wchar_t* dependsOn; // null: nothing
    };
    const Row rows[] = {
        {VELMORA_EXE, 2, L"Microsoft.Windows.Common-Controls"},
        {VELMORA_EXPORT_EXE, 1, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.path)));
        ACTCTXW request = {};
        request.cbSize = sizeof request;
        // Without this flag the resource name set below would be ignored.
        request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
        request.lpSource = row.path;
        request.lpResourceName = MAKEINTRESOURCEW(1);
        // A marker value: if the failure message shows it, the call failed without setting an
        // error of its own.
        SetLastError(0xdeadbeef);
        HANDLE context = CreateActCtxW(&request);
        // This call reports failure with INVALID_HANDLE_VALUE, so a check against null would miss
        // it.
        ASSERT_NE(context, INVALID_HANDLE_VALUE) << "error " << GetLastError();

        ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION level = {};
        // Both fields start with values that cannot pass, so a query that claims success but
        // writes nothing is still caught.
        level.RunLevel = ACTCTX_RUN_LEVEL_NUMBERS;
        level.UiAccess = 0xdeadbeef;
        SIZE_T written = 0;
        EXPECT_TRUE(QueryActCtxW(0, context, nullptr, RunlevelInformationInActivationContext,
                                 &level, sizeof level, &written))
            << "error " << GetLastError();
        EXPECT_EQ(level.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
        EXPECT_EQ(level.UiAccess, 0u);

        const std::vector<char> detail =
            QueryContext(context, nullptr, ActivationContextDetailedInformation);
        ASSERT_GE(detail.size(), sizeof(ACTIVATION_CONTEXT_DETAILED_INFORMATION));
        EXPECT_EQ(reinterpret_cast<const ACTIVATION_CONTEXT_DETAILED_INFORMATION*>(detail.data())
                      ->ulAssemblyCount,
                  row.assemblies);
        if (row.dependsOn != nullptr) {
            // The index counts from 1, and 1 is the program's own assembly. The first dependency
            // is therefore 2, which the count of 2 checked above allows.
            DWORD index = 2;
            const std::vector<char> assembly =
                QueryContext(context, &index, AssemblyDetailedInformationInActivationContext);
            std::wstring dependency;
            if (assembly.size() >= sizeof(ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION)) {
                const auto* info =
                    reinterpret_cast<const ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION*>(
                        assembly.data());
                // The string lies inside the queried buffer, so it is copied out. If the query
                // failed, the dependency stays empty and the search below fails the test.
                if (info->lpAssemblyEncodedAssemblyIdentity)
                    dependency = info->lpAssemblyEncodedAssemblyIdentity;
            }
            // The identity also carries version, architecture and key token, so only the name is
            // searched for in it.
            EXPECT_NE(dependency.find(row.dependsOn), std::wstring::npos)
                << testing::PrintToString(dependency);
        }
        ReleaseActCtx(context);
    }
}

// Gathers resource types into the set whose address comes in as the last argument. A type given by
// a string becomes ~0u, which no integer type can be as those fit in 16 bits, so a single named
// type makes the set differ from the expected one.
BOOL CALLBACK CollectType(HMODULE, LPWSTR type, LONG_PTR types) {
    if (IS_INTRESOURCE(type))
        reinterpret_cast<std::set<ULONG_PTR>*>(types)->insert(reinterpret_cast<ULONG_PTR>(type));
    else
        reinterpret_cast<std::set<ULONG_PTR>*>(types)->insert(~0u);
    // FALSE would end the enumeration after the first type.
    return TRUE;
}

// Counts calls only, whatever the name; the address of the counter travels in the last argument.
BOOL CALLBACK CountName(HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) {
    ++*reinterpret_cast<int*>(count);
    return TRUE;
}

TEST(ProgramResources, BothHoldOnlyTheIconTheOneManifestAndTheVersion) {
    for (const wchar_t* path : {VELMORA_EXE, VELMORA_EXPORT_EXE}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(path)));
        HMODULE module = LoadLibraryExW(path, nullptr,
                                        LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module, nullptr);
        std::set<ULONG_PTR> types;
        EnumResourceTypesW(module, CollectType, reinterpret_cast<LONG_PTR>(&types));
        const std::set<ULONG_PTR> expected = {
            reinterpret_cast<ULONG_PTR>(RT_ICON), reinterpret_cast<ULONG_PTR>(RT_GROUP_ICON),
            reinterpret_cast<ULONG_PTR>(RT_MANIFEST), reinterpret_cast<ULONG_PTR>(RT_VERSION)};
        EXPECT_EQ(types, expected);
        // The set above shows which types exist but not how often. If an enumeration fails, its
        // counter stays at 0 and the comparison with 1 fails.
        int manifests = 0, groups = 0, versions = 0;
        EnumResourceNamesW(module, RT_MANIFEST, CountName, reinterpret_cast<LONG_PTR>(&manifests));
        EnumResourceNamesW(module, RT_GROUP_ICON, CountName, reinterpret_cast<LONG_PTR>(&groups));
        EnumResourceNamesW(module, RT_VERSION, CountName, reinterpret_cast<LONG_PTR>(&versions));
        EXPECT_EQ(manifests, 1);
        EXPECT_EQ(groups, 1);
        EXPECT_EQ(versions, 1);
        FreeLibrary(module);
    }
}

// A string of the version's US English Unicode table, without the NULs that
// some resource compilers count in; "(none)" when it is missing.
std::wstring VersionString(const std::vector<char>& info, const wchar_t* name) {
    // The key is the language, 0409, and the code page, 04B0, both in hex. 0x4B0 is 1200, the pair
    // that the translation check of the version test expects.
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || !value) return L"(none)";
    // The value points into info and need not be freed. For strings the length counts characters:
    // "Velmora" with its NUL counted in comes as 8 and is trimmed to 7.
    std::wstring text(static_cast<const wchar_t*>(value), length);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

TEST(VersionInfo, BothProgramsCarryTheProjectVersionAndTheirNames) {
    // MAKELONG takes the low word first. A version 1.2.3 would give 0x00010002 here and 0x00030000
    // below, where the patch number sits in the high word and the fourth number is 0.
    const DWORD versionMs = MAKELONG(VELMORA_VERSION_MINOR, VELMORA_VERSION_MAJOR);
    const DWORD versionLs = MAKELONG(0, VELMORA_VERSION_PATCH);
    const std::wstring versionText = WIDEN(VELMORA_VERSION_TEXT);
    struct Row {
        const wchar_t* path;
        const wchar_t* fileName;
        const wchar_t* description;
    };
    const Row rows[] = {
        {VELMORA_EXE, L"velmora.exe", L"Velmora: a folder tree as a JSON file"},
        {VELMORA_EXPORT_EXE, L"velmora-export.exe",
         L"Velmora companion: a folder tree as a JSON file, from the command line"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.fileName)));
        // GetFileVersionInfoSizeW sets the handle to 0. Starting from another value shows that it
        // was really written.
        DWORD handle = 0xdeadbeef;
        SetLastError(0xdeadbeef);
        const DWORD size = GetFileVersionInfoSizeW(row.path, &handle);
        ASSERT_NE(size, 0u) << "error " << GetLastError();
        EXPECT_EQ(handle, 0u);
        std::vector<char> info(size);
        ASSERT_TRUE(GetFileVersionInfoW(row.path, 0, size, info.data()));

        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
        ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        EXPECT_EQ(fixed->dwFileVersionMS, versionMs);
        EXPECT_EQ(fixed->dwFileVersionLS, versionLs);
        EXPECT_EQ(fixed->dwProductVersionMS, versionMs);
        EXPECT_EQ(fixed->dwProductVersionLS, versionLs);
        EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
        EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
        // Only the bits named in the mask are valid, so the others are left out of the comparison.
        EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u)
            << "no debug, pre-release or patched flag";

        WORD* translation = nullptr;
        ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                                   reinterpret_cast<void**>(&translation), &length));
        // Here the length is in bytes: one pair of language and code page takes 4.
        ASSERT_GE(length, 4u);
        EXPECT_EQ(translation[0], 0x409);
        EXPECT_EQ(translation[1], 1200);

        const std::pair<const wchar_t*, std::wstring> strings[] = {
            {L"ProductName", L"Velmora"},
            {L"FileDescription", row.description},
            {L"FileVersion", versionText},
            {L"ProductVersion", versionText},
            {L"OriginalFilename", row.fileName},
            {L"LegalCopyright", L"Copyright (c) 2026 the Velmora authors"},
        };
        // A missing string comes back as "(none)", so it shows up as a plain mismatch under its
        // own name.
        for (const auto& [name, expected] : strings)
            EXPECT_EQ(VersionString(info, name), expected)
                << testing::PrintToString(std::wstring(name));
    }
}

} // namespace
