// What the companion says when it is used wrongly or an export does not end
// whole: each line as scripts and the README quote it.
#include "fake_reader.h"
#include "messages.h"
#include "printable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using testing::NativeName;
using testing::PrintableBytes;

// A plain name as the system's messages quote it; the table above shows
// every other.
std::string Quoted(const std::string& plain) {
#ifdef _WIN32
    // Adds the marks and escapes nothing, so it fits only text without a double quotation mark or
    // a control character. The table below expects an inner mark doubled: a name ending in "c"
    // gives ""c""" at its end.
    return "\"" + plain + "\"";
#else
    // An apostrophe must not be passed here: it's is expected as 'it'\''s', which adding a mark at
    // each end does not give.
    return "'" + plain + "'";
#endif
}

// Hostile names as every message quotes them: on one line, nothing a
// terminal acts on, and each name can be told back exactly (pasted into a
// POSIX shell, the quoted text gives the name; cli_test.py checks that
// with bash on real folders). On Windows, in double quotation marks, with
// each escape between the quoted parts.
TEST(Messages, NamesAreQuotedSoThatNoneActsOnTheTerminal) {
    // A row carries the expected text of both systems, but a build compares just one of them. A
    // row compiled for one system alone therefore leaves the other string empty.
    struct Row {
        const char* what;
        std::u16string_view name;
        // Plain text stands in '...' and a run of escapes in $'...', joined without a space.
        // Escapes are C letters or the octal of the UTF-8 bytes: U+009B is C2 9B, so a, U+009B, 2J
        // becomes 'a'$'\302\233''2J'.
        std::string posix;
        // Here an escape is the code point in hexadecimal, outside the quotation marks, and
        // neighbours are not merged: CR, BS, VT and FF give four <U+....> in a row with no marks
        // at all.
        std::string windows;
    };
    // A \x escape in a literal swallows the hexadecimal digits after it: \xA9 followed by the
    // letter b would be read as \xA9b. In a new row, follow such an escape with another kind of
    // character or split the literal.
    const Row rows[] = {
        {"a plain name", u"r/plain", "'r/plain'", "\"r/plain\""},
        {"empty", u"", "''", "\"\""},
        {"an accented name, as it is", u"caf\u00E9", "'caf\xC3\xA9'", "\"caf\xC3\xA9\""},
        {"a character beyond U+FFFF, as it is", u"x\U0001F600", "'x\xF0\x9F\x98\x80'",
         "\"x\xF0\x9F\x98\x80\""},
        {"spaces, backslashes, $ and \" stand in the quotes", u"C:\\a $b \"c\"", "'C:\\a $b \"c\"'",
         "\"C:\\a $b \"\"c\"\"\""},
        {"ESC and BEL: a terminal's title", u"a\x1B]0;pwned\ax", "'a'$'\\033'']0;pwned'$'\\a''x'",
         "\"a\"<U+001B>\"]0;pwned\"<U+0007>\"x\""},
        {"BEL alone", u"\a", "$'\\a'", "<U+0007>"},
        {"a newline", u"bad\nname", "'bad'$'\\n''name'", "\"bad\"<U+000A>\"name\""},
        {"a tab", u"a\tb", "'a'$'\\t''b'", "\"a\"<U+0009>\"b\""},
        {"carriage return, backspace, vertical tab, form feed", u"\r\b\v\f", "$'\\r\\b\\v\\f'",
         "<U+000D><U+0008><U+000B><U+000C>"},
        {"other C0 controls", u"a\x01\x1F", "'a'$'\\001\\037'", "\"a\"<U+0001><U+001F>"},
        {"DEL", u"a\x7F", "'a'$'\\177'", "\"a\"<U+007F>"},
        {"C1 CSI, U+009B", u"a\u009B2J", "'a'$'\\302\\233''2J'", "\"a\"<U+009B>\"2J\""},
        {"C1 NEL, U+0085", u"\u0085", "$'\\302\\205'", "<U+0085>"},
        {"right-to-left override, U+202E", u"a\u202Etxt.exe", "'a'$'\\342\\200\\256''txt.exe'",
         "\"a\"<U+202E>\"txt.exe\""},
        {"right-to-left isolate, U+2067", u"\u2067x", "$'\\342\\201\\247''x'", "<U+2067>\"x\""},
        {"a line separator, U+2028", u"a\u2028b", "'a'$'\\342\\200\\250''b'", "\"a\"<U+2028>\"b\""},
        {"a quotation mark", u"it's", "'it'\\''s'", "\"it's\""},
        {"a quotation mark alone", u"'", "\\'", "\"'\""},
        {"quotation marks and escapes together", u"'\n'", "\\'$'\\n'\\'", "\"'\"<U+000A>\"'\""},
        {"an apostrophe in a Windows path", u"D:\\Bob's Files", "'D:\\Bob'\\''s Files'",
         "\"D:\\Bob's Files\""},
        {"a double quotation mark after an escape", u"\n\"", "$'\\n''\"'", "<U+000A>\"\"\"\""},
        {"escapes at both ends", u"\x1Bx\x1B", "$'\\033''x'$'\\033'", "<U+001B>\"x\"<U+001B>"},
#ifdef _WIN32
        {"a surrogate without its pair", u"x\xD800y", "", "\"x\"<U+D800>\"y\""},
#else
        // The decoder keeps a byte that is not UTF-8 as U+DC00 + the byte.
        {"bytes that are not UTF-8", u"x\xDCE9\xDCFF", "'x'$'\\351\\377'", ""},
#endif
    };
    for (const Row& row : rows) {
        // A failed EXPECT does not leave the loop, so one run can report several rows; the trace
        // says which row each failure belongs to.
        SCOPED_TRACE(row.what);
#ifdef _WIN32
        const std::string& expected = row.windows;
#else
        const std::string& expected = row.posix;
#endif
        const std::string quoted = QuotedText(row.name);
        // Compares the PrintableBytes forms of both sides; the loop below looks at the raw bytes
        // instead.
        EXPECT_EQ(PrintableBytes(quoted), PrintableBytes(expected));
        // The unsigned type matters: where char is signed, the byte C3 of an accented letter would
        // be negative, and so below 0x20, and a good name would fail. C1 controls such as U+009B
        // are bytes from 0x80 up in UTF-8, so the table's expected texts check those, not this
        // loop.
        for (unsigned char c : quoted) {
            EXPECT_FALSE(c < 0x20 || c == 0x7F)
                << "a control character in " << PrintableBytes(quoted);
        }
        // The walk's own names give the same text.
        EXPECT_EQ(QuotedText(NativeName(row.name)), quoted);
    }
#ifndef _WIN32
    // Bytes as the system gives them: a lone continuation byte, a sequence
    // cut short, an overlong slash.
    EXPECT_EQ(QuotedText(NameView("a\x80"
                                  "b\xE2\x80"
                                  "c\xC0\xAF")),
              "'a'$'\\200''b'$'\\342\\200''c'$'\\300\\257'");
#endif
}

// Two tables share one frame: a fixed first line, then the program's name, the row's text and a
// newline. The first varies stage, error and output; the second keeps the output o.json and varies
// what else the failure tells.
TEST(Messages, OutputThatIsNotWrittenIsToldWithTheWindowProgramsLineFirst) {
    struct Row {
        const char* what;
        // Chooses the wording: Create gives "cannot create", Write "cannot write" and Close
        // "cannot finish". Memory also says "cannot write", but with "out of memory" in place of a
        // system error's text.
        OutputStage stage;
        // The expected text takes its reason from SystemErrorText with the same number, so a row
        // holds whatever words the system has for it.
        SystemError error;
        // A lone - is told as standard output, without quotation marks; ./- is a file's name and
        // is quoted like any other.
        std::u16string_view output;
        std::string said;
    };
    const Row rows[] = {
        {"cannot be created", OutputStage::Create, 13, u"o.json",
         "cannot create " + Quoted("o.json") + ": " + SystemErrorText(13)},
        {"a write fails", OutputStage::Write, 28, u"o.json",
         "cannot write " + Quoted("o.json") + ": " + SystemErrorText(28)},
        {"standard output", OutputStage::Write, 32, u"-",
         "cannot write standard output: " + SystemErrorText(32)},
        {"a file named - in a folder", OutputStage::Write, 28, u"./-",
         "cannot write " + Quoted("./-") + ": " + SystemErrorText(28)},
        {"cannot be finished", OutputStage::Close, 5, u"out",
         "cannot finish " + Quoted("out") + ": " + SystemErrorText(5)},
        {"out of memory", OutputStage::Memory, 0, u"-",
         "cannot write standard output: out of memory"},
        {"an accented name", OutputStage::Create, 2, u"r\u00E9sum\u00E9.json",
         "cannot create " + Quoted("r\xC3\xA9sum\xC3\xA9.json") + ": " + SystemErrorText(2)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Gives just the stage and the error, so these rows show the message without the details
        // that the failures below add.
        const std::string text = NotWrittenText(row.output, OutputFailure{row.stage, row.error});
        EXPECT_EQ(PrintableBytes(text),
                  PrintableBytes("Error write file!\nvelmora-export: " + row.said + "\n"));
    }
    // What the output file could tell of why, beyond the stage: each name
    // quoted as any name is.
    OutputFailure unread{OutputStage::Scratch, 5, u"/tmp/a\x1B]0;x"};
    // The 0 is no reason to tell: the expected text for a lock names the holder and the wait, and
    // no system error.
    OutputFailure locked{OutputStage::Locked, 0};
    locked.holder = LockHolder{4321, u"flock"};
    // Milliseconds here, seconds in the message: 5000 is told as "after 5 s".
    locked.waitedMs = 5000;
    // Holder and wait stay at their defaults, which must read as "another process" and "0 s".
    OutputFailure unknown{OutputStage::Locked, 0};
    // The third value is the folder where the document waited; in the scratch failure above, the
    // same place holds the scratch file's folder.
    OutputFailure twice{OutputStage::Close, 28, u"/mnt"};
    twice.heldBeside = true;
    struct Told {
        const char* what;
        // Refers to the failures above instead of copying them, so a change made to one after the
        // table is built would still reach the check.
        const OutputFailure& failure;
        std::string said;
    };
    // The scratch row spells out its folder for each system, because Quoted cannot write the ESC
    // in it.
    const Told told[] = {
        {"a scratch folder with ESC in its name", unread,
         "cannot write " + Quoted("o.json") + ": cannot read back its scratch file in " +
#ifdef _WIN32
             "\"/tmp/a\"<U+001B>\"]0;x\": " +
#else
             "'/tmp/a'$'\\033'']0;x': " +
#endif
             SystemErrorText(5)},
        {"a lock kept past the bound", locked,
         "cannot write " + Quoted("o.json") + ": still locked by " + Quoted("flock") +
             " (process 4321) after 5 s (--lock-wait)"},
        {"a lock of a holder the system does not tell", unknown,
         "cannot write " + Quoted("o.json") +
             ": still locked by another process after 0 s (--lock-wait)"},
        {"no room for the document twice", twice,
         "cannot finish " + Quoted("o.json") + ": " + SystemErrorText(28) +
             " (the document waited in " + Quoted("/mnt") +
             ", on the same file system, and did not fit in memory instead; a temporary folder on "
             "another file system leaves OUTPUT that room)"},
    };
    for (const Told& row : told) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(PrintableBytes(NotWrittenText(u"o.json", row.failure)),
                  PrintableBytes("Error write file!\nvelmora-export: " + row.said + "\n"));
    }
}

TEST(Messages, UnlistedFoldersAreNamedUpToTheKeptOnesThenCounted) {
    struct Row {
        const char* what;
        std::vector<std::u16string_view> kept;
        // The total, counted apart from the kept paths. The difference is what the "more folders"
        // line tells: 25 with 2 kept gives 23, and 2 with 2 kept gives no such line.
        unsigned long long count;
        // In the order they are printed, without the program's name, which the loop below puts
        // before each.
        std::vector<std::string> lines;
    };
    // Must be the text of the same error number that the loop below stores with each kept folder,
    // or the rows that keep one would fail.
    const std::string denied = SystemErrorText(13);
    const Row rows[] = {
        {"one",
         {u"r/a"},
         1,
         {"cannot list " + Quoted("r/a") + ": " + denied,
          "written, but 1 folder could not be listed"}},
        {"all kept",
         {u"r/a", u"r/b"},
         2,
         {"cannot list " + Quoted("r/a") + ": " + denied,
          "cannot list " + Quoted("r/b") + ": " + denied,
          "written, but 2 folders could not be listed"}},
        {"more than were kept",
         {u"r/a", u"r/b"},
         25,
         {"cannot list " + Quoted("r/a") + ": " + denied,
          "cannot list " + Quoted("r/b") + ": " + denied, "23 more folders could not be listed",
          "written, but 25 folders could not be listed"}},
        {"one more than was kept",
         {},
         1,
         {"1 more folders could not be listed", "written, but 1 folder could not be listed"}},
        {"an accented name",
         {u"r/caf\u00E9"},
         1,
         {"cannot list " + Quoted("r/caf\xC3\xA9") + ": " + denied,
          "written, but 1 folder could not be listed"}},
#ifndef _WIN32
        // A byte that is not UTF-8 is quoted as its octal.
        {"a byte that is not UTF-8",
         {u"r/x\xDCE9"},
         1,
         {"cannot list 'r/x'$'\\351': " + denied, "written, but 1 folder could not be listed"}},
#endif
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TreeExportResult result;
        // The rows hold UTF-16, so each path is first turned into the form the walk's own names
        // have.
        for (std::u16string_view path : row.kept) result.unlisted.push_back({NativeName(path), 13});
        result.unlistedCount = row.count;
        std::string expected;
        for (const std::string& line : row.lines) expected += "velmora-export: " + line + "\n";
        EXPECT_EQ(PrintableBytes(UnlistedText(result)), PrintableBytes(expected));
    }
}

TEST(Messages, OtherLines) {
    // The limit and the need differ so that the expected text shows which goes where: the ulimit
    // hint repeats the 6 that is needed, not the limit of 5.
    TreeExportResult tooFew;
    tooFew.openFileLimit = 5;
    tooFew.openFilesNeeded = 6;
    struct Row {
        const char* what;
        std::string text;
        std::string said;
    };
    // The texts are made while this table is built, before a row's trace is set. The last argument
    // of LockWaitText is a bound in milliseconds: 3000 reads "at most 3 s", and -1 means no bound,
    // "until it is let go". An empty LockHolder reads "another process".
    const Row rows[] = {
        {"usage error", UsageErrorText("too many arguments"),
         "velmora-export: too many arguments\n"
         "usage: velmora-export [OPTIONS] [--] FOLDER [OUTPUT]\n"},
        {"help not shown", NotShownText("No space left on device"),
         "velmora-export: cannot write standard output: No space left on device\n"},
        {"not a folder", NotAFolderText(u"C:\\caf\u00E9", "No such file"),
         "velmora-export: cannot export " + Quoted("C:\\caf\xC3\xA9") + ": No such file\n"},
        {"a lock in the way, waited for", LockWaitText(u"o.json", LockHolder{77, u"flock"}, -1),
         "velmora-export: " + Quoted("o.json") + " is locked by " + Quoted("flock") +
             " (process 77): waiting until it is let go\n"},
        {"a lock in the way, with a bound", LockWaitText(u"o.json", LockHolder{}, 3000),
         "velmora-export: " + Quoted("o.json") +
             " is locked by another process: waiting at most 3 s\n"},
        {"too few open files", TooFewFilesText(tooFew),
         "velmora-export: too few open files: the limit is 5, and a walk needs at least 6 "
         "(ulimit -n 6)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(PrintableBytes(row.text), PrintableBytes(row.said));
    }
}

} // namespace
} // namespace velmora
