// The export on real folders and files of the system it was built for.
#include "export.h"
#include "folder_reader.h"
#include "member_text.h"
#include "json_tree.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velmora {
namespace {

using testing::FolderPath;
using testing::JsonMember;
using testing::ParseJsonTree;
using testing::ReadBytes;
using testing::SortedMembers;
using testing::TempDir;
using testing::Text;
using testing::WriteBytes;
namespace fs = std::filesystem;

// The tests build a small tree in a fixture's temporary folder, export it to a file beside it, and
// compare the bytes written with a literal text or with one that ExpectedFile computes by its own
// walk through the standard library. Members cuts the fixed framing off a written file, so that a
// test can state just the nested members, and SortedMembers makes them comparable where the system
// promises no order. An export returns zero on failure and nonzero otherwise. EscapedText and
// LastOutputFailure are shared state of the exporter, so they must be read before the next export
// and in the process that ran it.
int Export(const fs::path& root, const fs::path& out) {
    return ExportFolderTree(FolderPath(root), Text(out));
}

std::string Utf8(std::u16string_view text) {
    std::string out;
    AppendUtf8(out, text);
    return out;
}

// The expected document for an acyclic tree, from the standard library's own
// listing (the same order as the system's).
void AppendMembers(std::u16string& out, const fs::path& folder) {
    // The flag belongs to one folder, so each level places its own commas. Files are passed over
    // before it is touched, and a file listed ahead of the first folder therefore leaves no stray
    // comma.
    bool first = true;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        // is_directory follows symbolic links, so a link to a folder is entered as well. A link
        // back to an ancestor would keep this recursion going, which is why trees with such links
        // are compared with literals.
        if (!e.is_directory()) continue;
        if (!first) out.push_back(u',');
        first = false;
        out.push_back(u'"');
        AppendJsonStringBody(out, Text(e.path().filename()));
        out.append(u"\" : {");
        AppendMembers(out, e.path());
        out.push_back(u'}');
    }
}

// The same with the root key as the user typed it.
std::string ExpectedFile(const fs::path& root, std::u16string_view typed) {
    // RootKey ends with the root's opening brace, as in "R": {. That brace is closed by the first
    // one of the fixed tail, so the members are appended with no brace of their own for the root.
    std::u16string text = RootKey(typed);
    AppendMembers(text, root);
    std::u16string escaped;
    AppendEscapedNonAscii(escaped, text);
    return "{\r\n" + Utf8(escaped) + "}\r\n}\r\n";
}

// The key defaults to FolderPath(root), the same text Export hands over. A test that types the
// root in another form has to use the overload with two arguments.
std::string ExpectedFile(const fs::path& root) { return ExpectedFile(root, FolderPath(root)); }

// The second line's members of a written file: between the root key, for
// the folder path as typed, and the final "}}".
std::string MembersUnderKey(const std::string& file, std::u16string_view typed) {
    std::u16string key = RootKey(typed);
    std::u16string escaped;
    AppendEscapedNonAscii(escaped, key);
    const std::string prefix = "{\r\n" + Utf8(escaped);
    const std::string suffix = "}\r\n}\r\n";
    // The size test must come before the suffix test: for a file shorter than the suffix the
    // subtraction would wrap and compare would throw. It also keeps prefix and suffix from
    // overlapping in a short file. A mismatch gives a text no member list can equal, so the
    // calling test fails with a readable value.
    if (file.rfind(prefix, 0) != 0 || file.size() < prefix.size() + suffix.size() ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
        return "<malformed>";
    return file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
}

std::string Members(const std::string& file, const fs::path& root) {
    return MembersUnderKey(file, FolderPath(root));
}

class Filesystem : public ::testing::Test {
protected:
    TempDir dir;
    // This initializer reads dir, and members are initialized in the order they are declared, so
    // dir has to stay above it.
    fs::path out = dir / "out.json";
};

TEST_F(Filesystem, WorkedExampleTree) {
    const fs::path root = dir.Folder("Projects");
    dir.Folder("Projects/Alpha/Docs");
    dir.Folder("Projects/Alpha/src");
    dir.Folder("Projects/Beta");
    dir.Folder(fs::path(u8"Projects/Caf\u00E9"));
    dir.File("Projects/notes.txt", "n");
    dir.File("Projects/Alpha/Docs/readme.md", "r");
    dir.File("Projects/Alpha/src/main.c", "m");

    ASSERT_NE(Export(root, out), 0);
    const std::string file = ReadBytes(out);
    EXPECT_EQ(file, ExpectedFile(root));
    const char* tree = "\"Alpha\" : {\"Docs\" : {},\"src\" : {}},\"Beta\" : {},\"Caf\\u00E9\" : {}";
#ifdef _WIN32
    // The system lists these names in this order.
    EXPECT_EQ(Members(file, root), tree);
#else
    // Directory order is unspecified on POSIX file systems, so the members are sorted before they
    // are compared with the literal.
    EXPECT_EQ(SortedMembers(Members(file, root)), tree);
#endif
    // The framing is 9 bytes: 3 for the opening brace with CR LF, and 6 for the two closing braces
    // with CR LF after each. The rest is EscapedText, where one character is one byte.
    EXPECT_EQ(file.size(), EscapedText.size() + 9);
}

TEST_F(Filesystem, EmptyMissingAndFileRootsGiveAnEmptyObject) {
    const fs::path rows[] = {dir.Folder("empty"), dir / "missing", dir.File("plain.txt", "x")};
    // The file makes this root empty of subfolders only, which must look the same in the output as
    // a folder with nothing in it.
    dir.File("empty/only-a-file.txt", "x");
    for (const fs::path& root : rows) {
        SCOPED_TRACE(root.string());
        ASSERT_NE(Export(root, out), 0);
        EXPECT_EQ(Members(ReadBytes(out), root), "");
        // The text is put together by hand because ExpectedFile would throw here:
        // directory_iterator reports an error for a missing path and for a plain file.
        EXPECT_EQ(ReadBytes(out), "{\r\n" + Utf8(RootKey(FolderPath(root))) + "}\r\n}\r\n");
    }
}

TEST_F(Filesystem, FilesNeverAndHiddenFoldersAlwaysAppear) {
    const fs::path root = dir.Folder("r");
    dir.Folder("r/shown/inner");
    dir.File("r/file-named-like-a-folder", "");
    dir.File("r/shown/inner.txt", "");
#ifdef _WIN32
    const fs::path hidden = dir.Folder("r/hidden");
    ASSERT_TRUE(SetFileAttributesW(hidden.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    const fs::path hiddenFile = dir.File("r/hidden-file", "");
    ASSERT_TRUE(SetFileAttributesW(hiddenFile.c_str(), FILE_ATTRIBUTE_HIDDEN));
    const char* tree = "\"hidden\" : {},\"shown\" : {\"inner\" : {}}";
#else
    dir.Folder("r/.hidden");
    dir.File("r/.hidden-file", "");
    const char* tree = "\".hidden\" : {},\"shown\" : {\"inner\" : {}}";
#endif
    ASSERT_NE(Export(root, out), 0);
    const std::string members = Members(ReadBytes(out), root);
    EXPECT_EQ(SortedMembers(members), tree);
    // Each file in the tree has "file" or "txt" in its name and no folder does, so a single hit
    // means that a file was written as a member.
    EXPECT_EQ(members.find("file"), std::string::npos) << members;
    EXPECT_EQ(members.find("txt"), std::string::npos) << members;
    EXPECT_EQ(ReadBytes(out), ExpectedFile(root));
}

TEST_F(Filesystem, OneSubfolderHasNoComma) {
    const fs::path root = dir.Folder("r/only/one");
    ASSERT_NE(Export(dir / "r", out), 0);
    EXPECT_EQ(Members(ReadBytes(out), dir / "r"), "\"only\" : {\"one\" : {}}");
}

TEST_F(Filesystem, NamesOutsideAsciiAreEscaped) {
    const fs::path root = dir.Folder("r");
    dir.Folder(fs::path(u8"r/\u65E5\u672C"));
    ASSERT_NE(Export(root, out), 0);
    // The file holds twelve ASCII characters for the two in the name, six for each escape.
    EXPECT_EQ(Members(ReadBytes(out), root), "\"\\u65E5\\u672C\" : {}");
}

#ifndef _WIN32
TEST_F(Filesystem, PosixNamesThatJsonCannotHoldStayValid) {
    const fs::path root = dir.Folder("r");
    // A POSIX name may hold any byte but the slash and zero. The last row's byte E9 is not valid
    // UTF-8 by itself, and it is expected as the lone surrogate DCE9, which is DC00 plus the byte.
    const struct {
        const char* name;
        const char* member;
    } rows[] = {
        {"a\"b", "\"a\\\"b\" : {}"},
        {"c\\d", "\"c\\\\d\" : {}"},
        {"new\nline", "\"new\\u000Aline\" : {}"},
        {"latin\xE9", "\"latin\\uDCE9\" : {}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.member);
        const fs::path folder = dir.Folder(fs::path("r") / row.name);
        ASSERT_NE(Export(root, out), 0);
        EXPECT_EQ(Members(ReadBytes(out), root), row.member);
        // The folder goes before the next round, since each row expects to find its own name as
        // the only member.
        fs::remove(folder);
    }
}

TEST_F(Filesystem, ChainOfAThousandFolders) {
    fs::path p = dir.Folder("r");
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        p /= "d";
        expected += "\"d\" : {";
    }
    fs::create_directories(p);
    // One brace for each of the 1000 folders. The root's own brace is not among them, because
    // Members removes it with the tail.
    expected.append(1000, '}');
    ASSERT_NE(Export(dir / "r", out), 0);
    EXPECT_EQ(Members(ReadBytes(out), dir / "r"), expected);
}

// Runs fn as an unprivileged user, since permissions do not stop root.
// Returns fn's result, or -1 when no such user can be had.
int AsUnprivileged(const std::function<int()>& fn) {
    // A user other than root is already held by permissions, so fn runs in this process. Otherwise
    // it runs in a child, and only the exit status comes back: globals the export sets there stay
    // unchanged here, and callers judge by the status and the file.
    if (geteuid() != 0) return fn();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The group has to change first, because after setuid the process may no longer change it.
        // Status 99 is reserved for a failed switch, so fn must not return it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
        // _exit ends the child without destructors or exit handlers, so it neither cleans up the
        // fixture it shares with the parent nor flushes buffered output a second time.
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 99) return -1;
    return WEXITSTATUS(status);
}

TEST_F(Filesystem, UnreadableFolderIsEmptyAndTheWalkGoesOn) {
    const fs::path root = dir.Folder("r");
    dir.Folder("r/a");
    dir.Folder("r/locked/secret");
    dir.Folder("r/z");
    // When the suite runs as root, the export runs as a user who does not own these folders. That
    // user must be able to create the output here and to list the root, so that the locked folder
    // is the only obstacle.
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(root, fs::perms::all);
    // This comes last, since an ordinary user could create nothing inside the folder once its
    // permissions are gone.
    fs::permissions(dir / "r/locked", fs::perms::none);
    const int result = AsUnprivileged([&] { return Export(root, out); });
    if (result < 0) GTEST_SKIP() << "no unprivileged user to run as";
    ASSERT_EQ(result, 1);
    const std::string members = Members(ReadBytes(out), root);
    // The locked folder keeps its place as an empty member. The folder z shows that its failure
    // did not end the listing of the root.
    EXPECT_EQ(SortedMembers(members), "\"a\" : {},\"locked\" : {},\"z\" : {}");
    EXPECT_EQ(members.find("secret"), std::string::npos) << members;
}

TEST_F(Filesystem, FileThatCannotBeCreatedKeepsItsContent) {
    const fs::path root = dir.Folder("r");
    // With the folder open to everyone, the mode of the file itself is what refuses the write.
    fs::permissions(dir.path(), fs::perms::all);
    WriteBytes(out, "old content");
    fs::permissions(out, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The result is mapped to 0 or 2 because an exit status carries just eight bits: a nonzero
    // return such as 256 would arrive as 0 and look like a failed export.
    const int result = AsUnprivileged([&] { return Export(root, out) == 0 ? 0 : 2; });
    if (result < 0) GTEST_SKIP() << "no unprivileged user to run as";
    EXPECT_EQ(result, 0) << "export reported success";
    EXPECT_EQ(ReadBytes(out), "old content");
}

TEST_F(Filesystem, WriteFailureOnAFullDiskIsTold) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    // The device opens normally and then refuses each write for lack of space, so the failure must
    // be recorded at the writing stage and not at creation.
    EXPECT_EQ(Export(dir.Folder("r"), "/dev/full"), 0);
    EXPECT_EQ(LastOutputFailure.stage, OutputStage::Write);
}
#endif

// A symbolic link; false where the system or the user may not make one.
bool Link(const fs::path& target, const fs::path& at, bool folder) {
#ifdef _WIN32
    // Wine reports success here without making a link; only a link that
    // can be seen counts.
    return CreateSymbolicLinkW(at.c_str(), target.c_str(),
                               folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) != FALSE &&
           GetFileAttributesW(at.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    // With an error code the library reports a refusal instead of throwing, which lets the caller
    // skip the test.
    std::error_code ec;
    if (folder) {
        fs::create_directory_symlink(target, at, ec);
    } else {
        fs::create_symlink(target, at, ec);
    }
    return !ec;
#endif
}

TEST_F(Filesystem, LinksToFoldersAreFollowedDanglingOnesSkipped) {
    const fs::path root = dir.Folder("r");
    dir.Folder("target/inside");
    // The three links are a folder, a target that does not exist and a file. Only the first may
    // give a member, under the link's name and with the target's subfolders, and the other two
    // must leave no comma behind.
    if (!Link(dir / "target", dir / "r/link", true) ||
        !Link(dir / "nowhere", dir / "r/dangling", true) ||
        !Link(dir.File("file.txt", "x"), dir / "r/to-file", false))
        GTEST_SKIP() << "symbolic links cannot be made here";
    ASSERT_NE(Export(root, out), 0);
    EXPECT_EQ(Members(ReadBytes(out), root), "\"link\" : {\"inside\" : {}}");
}

TEST_F(Filesystem, LinkBackToAnAncestorIsWrittenOnceEmpty) {
    const fs::path root = dir.Folder("r");
    dir.Folder("r/a/b");
    // A relative target is resolved from the folder that holds the link, here r/a/b, so one step
    // up is r/a and two are r.
    if (!Link("..", dir / "r/a/b/up", true) ||      // back to a
        !Link("../..", dir / "r/a/b/root", true) || // back to r
        !Link(dir / "r/a", dir / "r/side", true))   // a again, not an ancestor
        GTEST_SKIP() << "symbolic links cannot be made here";
    ASSERT_NE(Export(root, out), 0);
    const std::string members = Members(ReadBytes(out), root);
    // side is a's twin, entered once: inside it, b's links are cut off at
    // side itself (up) and at r (root).
    EXPECT_EQ(SortedMembers(members), "\"a\" : {\"b\" : {\"root\" : {},\"up\" : {}}},"
                                      "\"side\" : {\"b\" : {\"root\" : {},\"up\" : {}}}");
    EXPECT_EQ(std::count(members.begin(), members.end(), '{'),
              std::count(members.begin(), members.end(), '}'));
    // The expected text is 78 bytes long, so this bound leaves room for it but not for a walk that
    // keeps circling through a link.
    EXPECT_LT(members.size(), 200u) << members;
}

// A folder's identity, as the window program's listing and the companion's
// reader look it up, shown without a link (Wine makes none): another path
// to an open folder is the same folder, a sibling's is not.
TEST_F(Filesystem, AnotherPathToAnOpenFolderHasItsIdentity) {
    const fs::path root = dir.Folder("r");
    dir.Folder("r/a");
    dir.Folder("r/b");
    const std::u16string sep(1, kPathSeparator);
    const std::u16string rootPath = Text(root);
    struct Row {
        const char* what;
        std::u16string path;
        bool same;
    };
    const Row rows[] = {
        {"the root again, through a and ..", rootPath + sep + u"a" + sep + u"..", true},
        {"a sibling", rootPath + sep + u"b", false},
    };

    const std::unique_ptr<FolderListing> listing = MakeSystemFolderListing();
    // Slot 0 holds the root open for the whole loop, because the question put to slot 1 is whether
    // it repeats a folder open above it.
    ASSERT_NE(listing->OpenListing(0, rootPath, u"*.*"), 0);
    const std::unique_ptr<FolderReader> reader = MakeSystemFolderReader(ReaderSettings{});
    // Level 0 is the root and level 1 the path under test. Both exist from the start, so the
    // vector never grows while a level is in use.
    std::vector<FolderLevel> levels(2);
    SystemError error = 0;
    ASSERT_TRUE(reader->OpenFolder(rootPath, levels[0], error)) << error;
    ASSERT_TRUE(reader->Identify(levels, 0));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_NE(listing->OpenListing(1, row.path, u"*.*"), 0);
        EXPECT_EQ(listing->OpenFolderRepeatsAncestor(1), row.same) << "the listing";
        // The slot is closed at the end of its round so that the next row can open it again.
        listing->CloseListing(1);

        ASSERT_TRUE(reader->OpenFolder(row.path, levels[1], error)) << error;
        ASSERT_TRUE(reader->Identify(levels, 1));
        EXPECT_EQ(levels[1].identity == levels[0].identity, row.same) << "the reader";
        reader->Close(levels[1]);
    }
    listing->CloseListing(0);
    reader->Close(levels[0]);
}

TEST_F(Filesystem, OutputThatCannotBeCreatedTouchesNothing) {
    const fs::path root = dir.Folder("r");
    const fs::path folderAtPath = dir.Folder("a-folder");
    dir.File("a-folder/keep", "kept");
    EXPECT_EQ(Export(root, dir / "missing-folder" / "out.json"), 0);
    EXPECT_EQ(LastOutputFailure.stage, OutputStage::Create);
    // The missing parent must not be created on the way to the failure.
    EXPECT_FALSE(fs::exists(dir / "missing-folder"));
    // Here the output path names an existing folder, which must be refused with the folder and its
    // content left as they were.
    EXPECT_EQ(Export(root, folderAtPath), 0);
    EXPECT_TRUE(fs::is_directory(folderAtPath));
    EXPECT_EQ(ReadBytes(dir / "a-folder/keep"), "kept");
}

TEST_F(Filesystem, ExistingFilesAreReplacedWhole) {
    const fs::path big = dir.Folder("big");
    for (const char* n : {"one", "two", "three", "four"}) dir.Folder(fs::path("big") / n);
    const fs::path small = dir.Folder("small");
    // The old content is far longer than the export, so any part of it that survived would show
    // after the new end.
    WriteBytes(out, std::string(100000, 'x'));
    ASSERT_NE(Export(big, out), 0);
    EXPECT_EQ(ReadBytes(out), ExpectedFile(big)) << "a longer old file is truncated";
    // Both exports run in one process and to one file, so text left over from the larger tree, in
    // memory or on disk, would show up here.
    ASSERT_NE(Export(small, out), 0);
    EXPECT_EQ(ReadBytes(out), ExpectedFile(small)) << "the second export holds only its tree";
}

#ifdef _WIN32
TEST_F(Filesystem, HiddenAndSystemFilesAreRewrittenKeepingTheirAttributes) {
    const fs::path root = dir.Folder("r");
    for (DWORD attributes : {DWORD(FILE_ATTRIBUTE_HIDDEN), DWORD(FILE_ATTRIBUTE_SYSTEM),
                             DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)}) {
        SCOPED_TRACE(attributes);
        // The setup write must meet a plain file, whatever attributes the previous round left. In
        // the first round there is no file yet, and the result of the call is not checked.
        SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_NORMAL);
        WriteBytes(out, std::string(5000, 'x'));
        ASSERT_TRUE(SetFileAttributesW(out.c_str(), attributes));
        ASSERT_NE(Export(root, out), 0);
        EXPECT_EQ(ReadBytes(out), ExpectedFile(root));
        // Only the attributes under test are compared, as the system may set others, such as the
        // archive bit, when a file is written.
        EXPECT_EQ(GetFileAttributesW(out.c_str()) & attributes, attributes);
    }
}

// Closes the handle when the scope ends, also when a failed assertion returns early. Code that
// closes it sooner must store INVALID_HANDLE_VALUE, or the destructor would close it a second
// time.
struct Handle {
    HANDLE h;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

TEST_F(Filesystem, SecondAttemptOpensAFileHeldWithoutReadSharing) {
    // The holder shares writing but not reading: the first attempt (read and
    // write) is refused, the second (write only) goes through.
    const fs::path root = dir.Folder("r");
    WriteBytes(out, std::string(5000, 'x'));
    Handle holder{CreateFileW(out.c_str(), GENERIC_READ, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)};
    ASSERT_NE(holder.h, INVALID_HANDLE_VALUE);
    ASSERT_NE(Export(root, out), 0);
    // The holder refuses to share reading, so it has to let go before the file can be read back.
    CloseHandle(holder.h);
    holder.h = INVALID_HANDLE_VALUE;
    EXPECT_EQ(ReadBytes(out), ExpectedFile(root));
}

TEST_F(Filesystem, FileHeldWithoutWriteSharingKeepsItsContent) {
    const fs::path root = dir.Folder("r");
    WriteBytes(out, "old content");
    // This holder shares reading only, so an attempt to open the file for writing is refused
    // whether or not it asks for reading too.
    Handle holder{CreateFileW(out.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)};
    ASSERT_NE(holder.h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Export(root, out), 0);
    EXPECT_EQ(LastOutputFailure.stage, OutputStage::Create);
    CloseHandle(holder.h);
    holder.h = INVALID_HANDLE_VALUE;
    EXPECT_EQ(ReadBytes(out), "old content");
}

TEST_F(Filesystem, ReadOnlyFileKeepsItsContent) {
    const fs::path root = dir.Folder("r");
    WriteBytes(out, "old content");
    ASSERT_TRUE(SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_READONLY));
    // The probe finds out whether this system enforces the attribute at all. If the open succeeds,
    // the test has nothing to show and is skipped.
    Handle probe{CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                             nullptr)};
    if (probe.h != INVALID_HANDLE_VALUE) {
        SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_NORMAL);
        GTEST_SKIP() << "this system lets a read-only file be opened for writing "
                        "(Wine running as root); Windows refuses it";
    }
    EXPECT_EQ(Export(root, out), 0);
    // Windows does not delete a file that is marked read-only, so the attribute must be off before
    // the temporary folder can be removed.
    SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(ReadBytes(out), "old content");
}

// The subfolder names of a folder as the system lists them, joined.
std::string SubfolderNames(const wchar_t* folder) {
    // Each name is followed by a slash, which no Windows name can contain, so two results are
    // equal only for the same names in the same order. A folder that cannot be listed gives an
    // empty text.
    std::string names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((std::wstring(folder) + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = data.cFileName;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && name != L"." && name != L"..")
            names += Utf8(std::u16string(name.begin(), name.end())) + "/";
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

TEST_F(Filesystem, System32IsListedItselfNotItsRedirection) {
    BOOL wow64 = FALSE;
    using IsWow64Fn = BOOL(WINAPI*)(HANDLE, PBOOL);
    // The function is looked up at run time, so a system without it leads to a skip rather than a
    // program that fails to load.
    const auto isWow64 = reinterpret_cast<IsWow64Fn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsWow64Process")));
    if (isWow64 == nullptr || !isWow64(GetCurrentProcess(), &wow64) || !wow64)
        GTEST_SKIP() << "a 32-bit system: nothing is redirected";

    wchar_t windows[MAX_PATH];
    ASSERT_NE(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    const std::wstring system32 = std::wstring(windows) + L"\\System32";
    const std::string redirected = SubfolderNames(system32.c_str());
    PVOID old = nullptr;
    // The switch holds for the calling thread. Nothing between here and the revert may return
    // early, and the export below must start with redirection on, since that is the state it has
    // to cope with and restore.
    ASSERT_TRUE(Wow64DisableWow64FsRedirection(&old));
    const std::string real = SubfolderNames(system32.c_str());
    Wow64RevertWow64FsRedirection(old);
    if (real == redirected)
        GTEST_SKIP() << "System32 and its redirection hold the same folders here";

    ASSERT_NE(ExportFolderTree(std::u16string(system32.begin(), system32.end()) + u"\\", Text(out)),
              0);
    std::vector<JsonMember> members;
    std::string error;
    ASSERT_TRUE(ParseJsonTree(ReadBytes(out), members, error)) << error;
    std::string names; // the first level, in order
    for (const JsonMember& m : members)
        if (m.depth == 1) names += Utf8(m.key) + "/";
    // The names are compared in order with the listing made while redirection was off.
    EXPECT_EQ(names, real);
    EXPECT_EQ(SubfolderNames(system32.c_str()), redirected) << "redirection is back after the walk";
}

TEST_F(Filesystem, RootTypedWithTheVerbatimPrefixIsWalkedWhole) {
    // \\?\ paths are taken as they stand: the separator added after the
    // root's own must not stay doubled.
    const fs::path tree = dir.Folder("verbatim");
    dir.Folder("verbatim/Alpha/Docs");
    dir.Folder("verbatim/Beta");
    const std::u16string typed = u"\\\\?\\" + Text(tree) + u"\\";
    // The call bypasses Export because the root must arrive exactly as typed, prefix included. The
    // key keeps that spelling, while the members must be those of the plain tree.
    ASSERT_NE(ExportFolderTree(typed, Text(out)), 0);
    EXPECT_EQ(ReadBytes(out), ExpectedFile(tree, typed));
    EXPECT_EQ(SortedMembers(MembersUnderKey(ReadBytes(out), typed)),
              "\"Alpha\" : {\"Docs\" : {}},\"Beta\" : {}");
}

TEST_F(Filesystem, DriveRootIsListedLikeAnyFolder) {
    // A drive letter of its own for a small tree: a root has no "." and ".."
    // and its first-level paths hold the doubled backslash.
    const fs::path tree = dir.Folder("drive");
    dir.Folder("drive/a/b");
    dir.Folder("drive/c");
    wchar_t drive[] = L"Q:";
    // Starts at Q and moves down the alphabet, with K as the lower bound, until a letter has no
    // root folder and so is free to map.
    for (; drive[0] > L'K' &&
           GetDriveTypeW((std::wstring(drive) + L"\\").c_str()) != DRIVE_NO_ROOT_DIR;
         --drive[0]) {}
    if (!DefineDosDeviceW(0, drive, tree.c_str()))
        GTEST_SKIP() << "no drive letter can be mapped here";
    // The mapping can succeed and still show nothing, so a folder known to be in the tree is
    // looked up through the new letter first.
    if (GetFileAttributesW((std::wstring(drive) + L"\\a").c_str()) == INVALID_FILE_ATTRIBUTES) {
        DefineDosDeviceW(DDD_REMOVE_DEFINITION, drive, tree.c_str());
        GTEST_SKIP() << "the mapped drive letter shows no folders (Wine maps it but does not list "
                        "through it)";
    }
    const std::u16string root{char16_t(drive[0]), u':', u'\\'};
    // The result is kept and asserted only after the mapping is removed, because a failed
    // assertion returns at once and would leave the drive letter behind.
    const int result = ExportFolderTree(root, Text(out));
    DefineDosDeviceW(DDD_REMOVE_DEFINITION, drive, tree.c_str());
    ASSERT_NE(result, 0);
    // For Q the key in the file reads "Q:\\": {, with the root's single backslash doubled by JSON
    // escaping.
    const std::string key = std::string("\"") + char(drive[0]) + ":\\\\\": {";
    EXPECT_EQ(ReadBytes(out), "{\r\n" + key + "\"a\" : {\"b\" : {}},\"c\" : {}}\r\n}\r\n");
}
#endif

} // namespace
} // namespace velmora
