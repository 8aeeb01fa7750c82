// The companion's command line as the parser takes it: operands (OUTPUT may
// be left out), the end of options, counts and their limits, flags, short
// options bundled and long ones shortened as getopt takes them, repeated
// options, --help and --version wherever they stand, exclusion files in
// every encoding either system writes them, and patterns that could never
// match below FOLDER; and the help that the table writes.
#include "exclusion_files.h"
#include "fake_reader.h"
#include "options.h"
#include "printable.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora {
namespace {

using testing::Printable;

// Defaults as the program sets them before parsing, with a job count no
// option gives, so a row shows what the arguments changed.
CompanionOptions Prefilled() {
    CompanionOptions options;
    options.tree.jobs = 7;
    options.tree.mostJobs = kMostDefaultJobs;
    return options;
}

// The options a parse left, in one line: the job counts, then only what
// differs from the defaults, then FOLDER and OUTPUT.
std::string Described(const CompanionOptions& o) {
    std::string text =
        "jobs " + std::to_string(o.tree.jobs) + "/" + std::to_string(o.tree.mostJobs);
    if (o.tree.maxDepth != kNoDepthLimit) text += ", depth " + std::to_string(o.tree.maxDepth);
    if (o.tree.sort) text += ", sort";
    if (!o.tree.followLinks) text += ", no-follow";
    if (o.tree.oneFileSystem) text += ", one-file-system";
    if (o.quiet) text += ", quiet";
    if (o.tree.gitignore) text += ", gitignore";
    if (o.tree.keepUnlisted == SIZE_MAX) text += ", all unlisted";
    // What the exclusions leave out of a few folders' paths.
    if (!o.tree.exclusions.Empty()) {
        text += ", excludes";
        for (std::u16string_view path :
             {u"node_modules", u"a/.git", u"src/gen", u"gen", u"x", u"#x", u" y ", u"caf\u00E9"}) {
            const Name native = testing::NativeName(path);
            const std::size_t slash = native.rfind(kExclusionSeparator);
            const NameView name =
                slash == Name::npos ? NameView(native) : NameView(native).substr(slash + 1);
            if (o.tree.exclusions.Excludes(name, native)) text += " '" + Printable(path) + "'";
        }
    }
    return text + ", '" + Printable(o.folder) + "' '" + Printable(o.output) + "'";
}

struct Row {
    const char* what;
    std::vector<std::u16string> args;
    Parsed parsed;
    // Run: the options described; UsageError: why; Help, Version: nothing.
    std::string said;
};

// The rows quote as a POSIX shell reads text; on Windows plain text stands
// in double quotation marks instead (messages_test.cpp has the quoting of
// every kind of text on both systems, and the rows with escapes here have
// Windows' own forms).
std::string InSystemQuotes(std::string said) {
#ifdef _WIN32
    // An apostrophe within a word ("FOLDER's") is no quotation mark.
    const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t i = 0; i < said.size(); ++i)
        if (said[i] == '\'' &&
            !(i > 0 && i + 1 < said.size() && letter(said[i - 1]) && letter(said[i + 1])))
            said[i] = '"';
#endif
    return said;
}

void Check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CompanionOptions options = Prefilled();
        std::string why;
        const Parsed parsed = ParseArguments(row.args, options, why);
        EXPECT_EQ(parsed, row.parsed);
        if (row.parsed == Parsed::Run) {
            EXPECT_EQ(Described(options), row.said);
            EXPECT_EQ(why, "");
        } else {
            EXPECT_EQ(why, InSystemQuotes(row.said));
        }
    }
}

constexpr Parsed kRun = Parsed::Run;
constexpr Parsed kWrong = Parsed::UsageError;
const std::string kDefaults = "jobs 7/128";

TEST(ParseArguments, TakesTwoOperandsWithOptionsAnywhere) {
    Check({
        {"two operands", {u"r", u"o.json"}, kRun, kDefaults + ", 'r' 'o.json'"},
        {"no arguments", {}, kWrong, "FOLDER is needed"},
        {"one operand: standard output", {u"r"}, kRun, kDefaults + ", 'r' '-'"},
        {"one operand after options", {u"--sort", u"r"}, kRun, kDefaults + ", sort, 'r' '-'"},
        {"only options", {u"--sort", u"-q"}, kWrong, "FOLDER is needed"},
        {"three operands", {u"r", u"o", u"x"}, kWrong, "too many arguments"},
        {"empty FOLDER", {u"", u"o"}, kWrong, "FOLDER is empty"},
        {"empty OUTPUT", {u"r", u""}, kWrong, "OUTPUT is empty"},
        {"both empty: FOLDER is told", {u"", u""}, kWrong, "FOLDER is empty"},
        {"one empty operand", {u""}, kWrong, "FOLDER is empty"},
        {"- is an operand", {u"-", u"-"}, kRun, kDefaults + ", '-' '-'"},
        {"options after and between the operands",
         {u"r", u"--sort", u"o", u"--quiet"},
         kRun,
         kDefaults + ", sort, quiet, 'r' 'o'"},
        {"an operand as typed",
         {u"Caf\u00E9 \"x\"", u"\\\\?\\C:\\o"},
         kRun,
         kDefaults + ", 'Caf\\u00E9 \"x\"' '\\\\?\\C:\\o'"},
    });
}

TEST(ParseArguments, DoubleDashEndsTheOptions) {
    Check({
        {"what follows -- is an operand",
         {u"--", u"-x", u"--sort"},
         kRun,
         kDefaults + ", '-x' '--sort'"},
        {"-- after an operand", {u"r", u"--", u"--help"}, kRun, kDefaults + ", 'r' '--help'"},
        {"options before -- still count",
         {u"--quiet", u"--", u"-r", u"o"},
         kRun,
         kDefaults + ", quiet, '-r' 'o'"},
        {"a second -- is an operand", {u"--", u"--", u"o"}, kRun, kDefaults + ", '--' 'o'"},
        {"-- is not a count",
         {u"--jobs", u"--", u"r", u"o"},
         kWrong,
         "--jobs takes a count from 1 to 256, not '--'"},
    });
}

TEST(ParseArguments, RefusesUnknownOptions) {
    Check({
        {"a long one", {u"--frobnicate", u"r", u"o"}, kWrong, "unknown option '--frobnicate'"},
        {"a short one", {u"-y", u"r", u"o"}, kWrong, "unknown option '-y'"},
        {"told whole, with its value",
         {u"--frob=1", u"r", u"o"},
         kWrong,
         "unknown option '--frob=1'"},
        {"longer than an option", {u"--sorted", u"r", u"o"}, kWrong, "unknown option '--sorted'"},
        {"an option in capitals", {u"--SORT", u"r", u"o"}, kWrong, "unknown option '--SORT'"},
        {"a single dash and a word: a bundle with a letter that is none",
         {u"-sort", u"r", u"o"},
         kWrong,
         "unknown option '-o' in '-sort'"},
        {"an empty name before a value", {u"--=1", u"r", u"o"}, kWrong, "unknown option '--=1'"},
        {"the first fault is told",
         {u"-y", u"--jobs", u"0", u"r", u"o"},
         kWrong,
         "unknown option '-y'"},
        {"accented, in the system's text",
         {u"--caf\u00E9", u"r", u"o"},
         kWrong,
         "unknown option '--caf\xC3\xA9'"},
#ifdef _WIN32
        // Windows has no bytes behind a lone surrogate: its code unit.
        {"a lone surrogate", {u"--x\xDCE9", u"r", u"o"}, kWrong, "unknown option \"--x\"<U+DCE9>"},
        {"a control character, quoted",
         {u"--a\x1B]0;x\a", u"r", u"o"},
         kWrong,
         "unknown option \"--a\"<U+001B>\"]0;x\"<U+0007>"},
        {"a bad count with a newline, quoted",
         {u"--jobs", u"1\n2", u"r", u"o"},
         kWrong,
         "--jobs takes a count from 1 to 256, not \"1\"<U+000A>\"2\""},
#else
        // The byte that was not UTF-8 in the argument, quoted as its octal.
        {"a byte that was not UTF-8",
         {u"--x\xDCE9", u"r", u"o"},
         kWrong,
         "unknown option '--x'$'\\351'"},
        {"a control character, quoted",
         {u"--a\x1B]0;x\a", u"r", u"o"},
         kWrong,
         "unknown option '--a'$'\\033'']0;x'$'\\a'"},
        {"a bad count with a newline, quoted",
         {u"--jobs", u"1\n2", u"r", u"o"},
         kWrong,
         "--jobs takes a count from 1 to 256, not '1'$'\\n''2'"},
#endif
    });
}

TEST(ParseArguments, HelpAndVersionEndTheParseWhereverTheyStand) {
    Check({
        {"--help", {u"--help"}, Parsed::Help, ""},
        {"-h", {u"-h"}, Parsed::Help, ""},
        {"--version", {u"--version"}, Parsed::Version, ""},
        {"after the operands", {u"r", u"o", u"--help"}, Parsed::Help, ""},
        {"after a good option", {u"--jobs", u"2", u"--version"}, Parsed::Version, ""},
        {"after too many operands", {u"a", u"b", u"c", u"-h"}, Parsed::Help, ""},
        {"nothing after it is read", {u"--help", u"--jobs", u"0", u"-x"}, Parsed::Help, ""},
        {"the first of the two", {u"--version", u"--help"}, Parsed::Version, ""},
        {"a fault before it is told",
         {u"--jobs", u"0", u"--help"},
         kWrong,
         "--jobs takes a count from 1 to 256, not '0'"},
        {"--help given a value",
         {u"--help=yes", u"r", u"o"},
         kWrong,
         "unknown option '--help=yes'"},
        {"-h given a value", {u"-h=1"}, kWrong, "unknown option '-=' in '-h=1'"},
        {"--version given a value", {u"--version=1"}, kWrong, "unknown option '--version=1'"},
        {"the value of --jobs",
         {u"--jobs", u"--help", u"r", u"o"},
         kWrong,
         "--jobs takes a count from 1 to 256, not '--help'"},
        {"after --", {u"--", u"--help", u"-h"}, kRun, kDefaults + ", '--help' '-h'"},
    });
}

// As getopt takes long options: a prefix that only one option has stands for
// it, one that more have is refused with them, an option's own name wins
// over the longer ones it begins, and the messages name the option whole.
TEST(ParseArguments, LongOptionsMayBeShortenedToWhatIsTheirsAlone) {
    Check({
        {"a prefix", {u"--sor", u"r"}, kRun, kDefaults + ", sort, 'r' '-'"},
        {"one letter that is one option's alone",
         {u"--q", u"r"},
         kRun,
         kDefaults + ", quiet, 'r' '-'"},
        {"with its value after =", {u"--job=2", u"r"}, kRun, "jobs 2/2, 'r' '-'"},
        {"with its value next", {u"--max", u"1", u"r"}, kRun, kDefaults + ", depth 1, 'r' '-'"},
        {"--gitignore", {u"--git", u"r"}, kRun, kDefaults + ", gitignore, 'r' '-'"},
        {"ambiguous",
         {u"--ex", u"x", u"r"},
         kWrong,
         "ambiguous option '--ex': --exclude or --exclude-from"},
        {"ambiguous, told as typed",
         {u"--e=x", u"r"},
         kWrong,
         "ambiguous option '--e=x': --exclude or --exclude-from"},
        {"an option's own name, begun by a longer one",
         {u"--exclude", u"x", u"r"},
         kRun,
         kDefaults + ", excludes 'x', 'r' '-'"},
        {"the longer one, shortened", {u"--exclude-fr"}, kWrong, "--exclude-from needs a file"},
        {"the message names the option whole",
         {u"--jo", u"0", u"r"},
         kWrong,
         "--jobs takes a count from 1 to 256, not '0'"},
        {"a flag's value, named whole", {u"--so=1", u"r"}, kWrong, "--sort takes no value"},
        {"a missing value, named whole",
         {u"r", u"--max"},
         kWrong,
         "--max-depth needs a count from 0"},
        {"--help shortened", {u"--he"}, Parsed::Help, ""},
        {"--version shortened", {u"--vers"}, Parsed::Version, ""},
        {"--help shortened, with a value", {u"--he=1"}, kWrong, "unknown option '--he=1'"},
        {"no option begins so", {u"--z", u"r"}, kWrong, "unknown option '--z'"},
        {"-- and = alone", {u"--=", u"r"}, kWrong, "unknown option '--='"},
    });
}

TEST(ParseArguments, JobsIsACountFromOneToTheMost) {
    Check({
        {"--jobs N", {u"--jobs", u"3", u"r", u"o"}, kRun, "jobs 3/3, 'r' 'o'"},
        {"--jobs=N", {u"--jobs=3", u"r", u"o"}, kRun, "jobs 3/3, 'r' 'o'"},
        {"the least", {u"--jobs", u"1", u"r", u"o"}, kRun, "jobs 1/1, 'r' 'o'"},
        {"the most", {u"--jobs=256", u"r", u"o"}, kRun, "jobs 256/256, 'r' 'o'"},
        {"ten digits with leading zeros",
         {u"--jobs", u"0000000256", u"r", u"o"},
         kRun,
         "jobs 256/256, 'r' 'o'"},
        {"0", {u"--jobs", u"0", u"r", u"o"}, kWrong, "--jobs takes a count from 1 to 256, not '0'"},
        {"one past the most",
         {u"--jobs=257", u"r", u"o"},
         kWrong,
         "--jobs takes a count from 1 to 256, not '257'"},
        {"past what 32 bits hold",
         {u"--jobs", u"4294967297", u"r", u"o"},
         kWrong,
         "--jobs takes a count from 1 to 256, not '4294967297'"},
        {"eleven digits",
         {u"--jobs", u"00000000001", u"r", u"o"},
         kWrong,
         "--jobs takes a count from 1 to 256, not '00000000001'"},
        {"a word",
         {u"--jobs", u"four", u"r", u"o"},
         kWrong,
         "--jobs takes a count from 1 to 256, not 'four'"},
        {"negative",
         {u"--jobs", u"-1", u"r", u"o"},
         kWrong,
         "--jobs takes a count from 1 to 256, not '-1'"},
        {"a sign",
         {u"--jobs=+1", u"r", u"o"},
         kWrong,
         "--jobs takes a count from 1 to 256, not '+1'"},
        {"a space",
         {u"--jobs", u" 1", u"r", u"o"},
         kWrong,
         "--jobs takes a count from 1 to 256, not ' 1'"},
        {"hexadecimal",
         {u"--jobs", u"0x10", u"r", u"o"},
         kWrong,
         "--jobs takes a count from 1 to 256, not '0x10'"},
        {"empty after =",
         {u"--jobs=", u"r", u"o"},
         kWrong,
         "--jobs takes a count from 1 to 256, not ''"},
        {"empty as the next argument",
         {u"--jobs", u"", u"r", u"o"},
         kWrong,
         "--jobs takes a count from 1 to 256, not ''"},
        {"the next argument, whatever it is",
         {u"--jobs", u"--sort", u"r", u"o"},
         kWrong,
         "--jobs takes a count from 1 to 256, not '--sort'"},
        {"missing at the end",
         {u"r", u"o", u"--jobs"},
         kWrong,
         "--jobs needs a count from 1 to 256"},
    });
}

TEST(ParseArguments, MaxDepthIsACountFromZero) {
    Check({
        {"0", {u"--max-depth", u"0", u"r", u"o"}, kRun, kDefaults + ", depth 0, 'r' 'o'"},
        {"=N", {u"--max-depth=2", u"r", u"o"}, kRun, kDefaults + ", depth 2, 'r' 'o'"},
        {"the most, one below no limit",
         {u"--max-depth", u"4294967294", u"r", u"o"},
         kRun,
         kDefaults + ", depth 4294967294, 'r' 'o'"},
        {"the value that means no limit",
         {u"--max-depth", u"4294967295", u"r", u"o"},
         kWrong,
         "--max-depth takes a count from 0, not '4294967295'"},
        {"ten digits past 32 bits",
         {u"--max-depth=9999999999", u"r", u"o"},
         kWrong,
         "--max-depth takes a count from 0, not '9999999999'"},
        {"negative",
         {u"--max-depth=-1", u"r", u"o"},
         kWrong,
         "--max-depth takes a count from 0, not '-1'"},
        {"missing at the end",
         {u"r", u"o", u"--max-depth"},
         kWrong,
         "--max-depth needs a count from 0"},
    });
}

TEST(ParseArguments, FlagsTakeNoValue) {
    Check({
        {"every flag",
         {u"--sort", u"--no-follow", u"--one-file-system", u"--quiet", u"r", u"o"},
         kRun,
         kDefaults + ", sort, no-follow, one-file-system, quiet, 'r' 'o'"},
        {"the next argument stays an operand",
         {u"--no-follow", u"r", u"o"},
         kRun,
         kDefaults + ", no-follow, 'r' 'o'"},
        {"a value", {u"--sort=yes", u"r", u"o"}, kWrong, "--sort takes no value"},
        {"an empty value", {u"--quiet=", u"r", u"o"}, kWrong, "--quiet takes no value"},
        {"a value with =", {u"--no-follow==", u"r", u"o"}, kWrong, "--no-follow takes no value"},
    });
}

TEST(ParseArguments, ShortOptionsBundleAsGetoptTakesThem) {
    Check({
        {"every short flag",
         {u"-s", u"-P", u"-x", u"-q", u"r", u"o"},
         kRun,
         kDefaults + ", sort, no-follow, one-file-system, quiet, 'r' 'o'"},
        {"bundled", {u"-xq", u"r"}, kRun, kDefaults + ", one-file-system, quiet, 'r' '-'"},
        {"-j N", {u"-j", u"4", u"r", u"o"}, kRun, "jobs 4/4, 'r' 'o'"},
        {"-jN", {u"-j4", u"r", u"o"}, kRun, "jobs 4/4, 'r' 'o'"},
        {"a value letter last in a bundle takes the next argument",
         {u"-sxj", u"12", u"r"},
         kRun,
         "jobs 12/12, sort, one-file-system, 'r' '-'"},
        {"a value letter takes the rest of the bundle",
         {u"-qd3", u"r"},
         kRun,
         kDefaults + ", depth 3, quiet, 'r' '-'"},
        {"the rest is the value, letters or not",
         {u"-j4x", u"r"},
         kWrong,
         "-j takes a count from 1 to 256, not '4x'"},
        {"-d 0", {u"-d", u"0", u"r", u"o"}, kRun, kDefaults + ", depth 0, 'r' 'o'"},
        {"short and long together",
         {u"-P", u"--sort", u"-j2", u"--max-depth=1", u"r", u"o"},
         kRun,
         "jobs 2/2, depth 1, sort, no-follow, 'r' 'o'"},
        {"= is no separator for a short value",
         {u"-j=4", u"r", u"o"},
         kWrong,
         "-j takes a count from 1 to 256, not '=4'"},
        {"a bad count, spelled as typed",
         {u"-j", u"0", u"r", u"o"},
         kWrong,
         "-j takes a count from 1 to 256, not '0'"},
        {"a value missing at the end", {u"r", u"-d"}, kWrong, "-d needs a count from 0"},
        {"a value letter last in a bundle at the end",
         {u"r", u"-qj"},
         kWrong,
         "-j needs a count from 1 to 256"},
        {"a letter that is none in a bundle",
         {u"-xz", u"r"},
         kWrong,
         "unknown option '-z' in '-xz'"},
        {"letters are case-sensitive", {u"-p", u"r"}, kWrong, "unknown option '-p'"},
        {"-V", {u"-V"}, Parsed::Version, ""},
        {"-h in a bundle, once the bundle is read", {u"-qh", u"r"}, Parsed::Help, ""},
        {"-h before other letters", {u"-hx"}, Parsed::Help, ""},
        {"the first of -V and -h in one bundle", {u"-Vh"}, Parsed::Version, ""},
        {"a fault in the bundle comes before -h", {u"-hz"}, kWrong, "unknown option '-z' in '-hz'"},
        {"--all-unlisted", {u"--all-unlisted", u"r"}, kRun, kDefaults + ", all unlisted, 'r' '-'"},
        {"- alone is an operand", {u"-q", u"-", u"-"}, kRun, kDefaults + ", quiet, '-' '-'"},
        {"a short option after --", {u"--", u"-x"}, kRun, kDefaults + ", '-x' '-'"},
    });
}

TEST(ParseArguments, ExclusionsAreGatheredFromEveryOptionThatGivesThem) {
    Check({
        {"-e",
         {u"-e", u"node_modules", u"r"},
         kRun,
         kDefaults + ", excludes 'node_modules', 'r' '-'"},
        {"each form, all kept",
         {u"--exclude", u"gen", u"r", u"--exclude=.git", u"-ex", u"-qe", u"node_modules"},
         kRun,
         kDefaults + ", quiet, excludes 'node_modules' 'a/.git' 'src/gen' 'gen' 'x', 'r' '-'"},
        {"a path pattern", {u"-e", u"/gen", u"r"}, kRun, kDefaults + ", excludes 'gen', 'r' '-'"},
        {"a pattern that looks like an option",
         {u"-e", u"-x", u"r"},
         kRun,
         kDefaults + ", excludes, 'r' '-'"},
        {"a bad pattern",
         {u"-e", u"[a", u"r"},
         kWrong,
         "bad pattern '[a': a [ opens a set that no ] ends"},
        {"an empty one", {u"--exclude=", u"r"}, kWrong, "bad pattern '': it is empty"},
        {"no pattern at the end", {u"r", u"-e"}, kWrong, "-e needs a pattern"},
        {"no file at the end", {u"r", u"--exclude-from"}, kWrong, "--exclude-from needs a file"},
        {"a pattern is text, never a count",
         {u"-e", u"4", u"r"},
         kRun,
         kDefaults + ", excludes, 'r' '-'"},
    });
}

// A file of patterns: one a line, comments and blank lines left out, a CR
// before the line's end dropped, other spaces kept; a line that is no
// pattern is named with its number.
TEST(ParseArguments, ExclusionFilesGiveOnePatternALine) {
    testing::TempDir dir;
    const std::u16string good = testing::Text(dir.File(
        "good", "# generated\nnode_modules\r\n\n  \n src/gen\n/gen\n #x\n\\#x\n y \n.git"));
    const std::u16string bad = testing::Text(dir.File("bad", "x\n# fine\n[oops\n"));
    const std::u16string empty = testing::Text(dir.File("empty", ""));
    const std::u16string missing = testing::Text(dir / "missing");
    const std::u16string folder = testing::Text(dir.path());
    std::vector<Row> rows = {
        {"patterns, comments and blank lines",
         {u"--exclude-from", good, u"r"},
         kRun,
         // A line of spaces is blank; other spaces are the pattern's. On
         // Windows "\\#x" is the path #x from the root, elsewhere the name.
         kDefaults + ", excludes 'node_modules' 'a/.git' 'gen' '#x' ' y ', 'r' '-'"},
        {"an empty file leaves nothing out",
         {u"--exclude-from=" + empty, u"r"},
         kRun,
         kDefaults + ", 'r' '-'"},
        {"with -e",
         {u"--exclude-from", empty, u"-e", u"x", u"r"},
         kRun,
         kDefaults + ", excludes 'x', 'r' '-'"},
        {"a bad line",
         {u"--exclude-from", bad, u"r"},
         kWrong,
         "bad pattern '[oops': a [ opens a set that no ] ends ('" + Printable(bad) + "', line 3)"},
    };
#ifndef _WIN32
    rows.push_back(
        {"a missing file",
         {u"--exclude-from", missing, u"r"},
         kWrong,
         "cannot read the exclusion file '" + Printable(missing) + "': No such file or directory"});
    rows.push_back({"a folder",
                    {u"--exclude-from", folder, u"r"},
                    kWrong,
                    "cannot read the exclusion file '" + Printable(folder) + "': Is a directory"});
#endif
    Check(rows);
#ifdef _WIN32
    // Windows' own words for the reasons; that there is a reason is what
    // counts.
    for (const std::u16string& unreadable : {missing, folder}) {
        CompanionOptions options = Prefilled();
        std::string why;
        EXPECT_EQ(ParseArguments({u"--exclude-from", unreadable, u"r"}, options, why), kWrong);
        EXPECT_EQ(
            why.rfind("cannot read the exclusion file \"" + Printable(unreadable) + "\": ", 0), 0u)
            << why;
    }
#endif
}

std::string Quoted(std::u16string_view text) {
    std::string quoted(1, '\'');
    quoted += Printable(text);
    quoted.push_back('\'');
    return InSystemQuotes(quoted);
}

// The same file means the same patterns on both systems: UTF-8 with a byte
// order mark or none, UTF-16 with its mark; what is no such text is refused
// with why, and so is a file or a line beyond what any list of patterns
// needs, and a line that only a .gitignore's rules would mean.
TEST(ParseArguments, ExclusionFilesAreReadAlikeOnEverySystem) {
    testing::TempDir dir;
    const auto utf16 = [](std::u16string_view text, bool mark = true) {
        std::string bytes = mark ? "\xFF\xFE" : "";
        for (char16_t u : text) {
            bytes.push_back(static_cast<char>(u & 0xFF));
            bytes.push_back(static_cast<char>(u >> 8));
        }
        return bytes;
    };
    std::string full(kMostExclusionFileBytes, '#');
    full.back() = '\n';
    const std::string longest(kMostPatternCharacters, 'x');
    struct Case {
        const char* what;
        std::string bytes;
        Parsed parsed;
        std::string said; // the options described, or why (FILE: the file's name)
    };
    std::vector<Case> cases = {
        {"UTF-8 with its mark", "\xEF\xBB\xBFnode_modules\ncaf\xC3\xA9\n", kRun,
         "excludes 'node_modules' 'caf\\u00E9'"},
        {"UTF-16 with its mark, as Notepad saves it", utf16(u"node_modules\r\ncaf\u00E9\r\n"), kRun,
         "excludes 'node_modules' 'caf\\u00E9'"},
        {"UTF-16 without its mark", utf16(u"node_modules\n", false), kWrong,
         "line 1 of the exclusion file FILE holds a NUL character, which no name holds (UTF-16 "
         "without its byte order mark?)"},
        {"a NUL in UTF-8", std::string("x\ny\0z\n", 6), kWrong,
         "line 2 of the exclusion file FILE holds a NUL character, which no name holds (UTF-16 "
         "without its byte order mark?)"},
        {"UTF-16 big-endian", "\xFE\xFF\0x\0\n", kWrong,
         "the exclusion file FILE is UTF-16 big-endian: save it as UTF-8, or as UTF-16 "
         "little-endian"},
        {"UTF-16 cut short", utf16(u"x\n") + "y", kWrong,
         "the exclusion file FILE is UTF-16 with an odd number of bytes"},
        {"the longest line", longest + "\n", kRun, "excludes"},
        {"a line longer", longest + "x\n", kWrong,
         "line 1 of the exclusion file FILE is longer than 4096 characters, which no pattern "
         "needs"},
        {"the largest file", full, kRun, ""},
        {"a file larger", full + "x", kWrong,
         "the exclusion file FILE is larger than 1 MiB: no list of patterns needs so much"},
        {"a line that a .gitignore would take as re-including", "x\n!keep\n", kWrong,
#ifdef _WIN32
         "bad pattern '!keep': a ! first re-includes in a .gitignore, which --gitignore reads; "
         "here it would be part of the name (give such a name with -e) (FILE, line 2)"},
#else
         "bad pattern '!keep': a ! first re-includes in a .gitignore, which --gitignore reads; "
         "here it would be part of the name (write \\! for that) (FILE, line 2)"},
        {"a ! quoted", "\\!x\n", kRun, "excludes"},
#endif
    };
#ifdef _WIN32
    cases.push_back({"a byte that is not UTF-8 (an \"ANSI\" file)", "caf\xE9\n", kWrong,
                     "the exclusion file FILE is not UTF-8 or UTF-16 text"});
    cases.push_back({"UTF-16 with a lone surrogate: a name Windows allows",
                     utf16(u"caf\u00E9\n\xDC00\n"), kRun, "excludes 'caf\\u00E9'"});
#else
    cases.push_back({"a byte that is not UTF-8: a name's byte", "caf\xE9\n", kRun, "excludes"});
    cases.push_back({"UTF-16 with a lone surrogate, which stands for no bytes",
                     utf16(u"x\n\xDC00\n"), kWrong,
                     "the exclusion file FILE is UTF-16 with a surrogate that has no pair"});
#endif
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string file = testing::Text(dir.File(std::to_string(++n), c.bytes));
        CompanionOptions options = Prefilled();
        std::string why;
        EXPECT_EQ(ParseArguments({u"--exclude-from", file, u"r"}, options, why), c.parsed);
        if (c.parsed == kRun) {
            EXPECT_EQ(Described(options),
                      kDefaults + (c.said.empty() ? "" : ", " + c.said) + ", 'r' '-'");
        } else {
            std::string said = InSystemQuotes(c.said);
            const std::size_t at = said.find("FILE");
            if (at != std::string::npos) said.replace(at, 4, Quoted(file));
            EXPECT_EQ(why, said);
        }
    }
}

// A pattern that starts from a root is a path below FOLDER, so one that
// starts with FOLDER's own path (or, on Windows, a drive or a server)
// could never match: refused with what was likely meant.
TEST(ParseArguments, PatternsThatCouldNeverMatchBelowFolderAreRefused) {
    testing::TempDir dir;
    const std::u16string from = testing::Text(dir.File("from", "ok\n/usr/share/doc\n"));
    std::vector<Row> rows = {
        {"a path below FOLDER",
         {u"-e", u"/share/doc", u"/usr"},
         kRun,
         kDefaults + ", excludes, '/usr' '-'"},
        {"a part in a set: a folder below FOLDER of that name",
         {u"-e", u"/[u]sr/share", u"/usr"},
         kRun,
         kDefaults + ", excludes, '/usr' '-'"},
        {"below the root, every path",
         {u"-e", u"/usr/share", u"/"},
         kRun,
         kDefaults + ", excludes, '/' '-'"},
        {"not anchored",
         {u"-e", u"usr/share", u"/usr"},
         kRun,
         kDefaults + ", excludes, '/usr' '-'"},
    };
#ifdef _WIN32
    const std::vector<Row> windows = {
        {"a drive and FOLDER's path",
         {u"-e", u"D:\\Proj\\Build", u"D:\\Proj"},
         kWrong,
         "bad pattern 'D:\\Proj\\Build': patterns are paths below FOLDER, never on a drive: "
         "write '\\Build'"},
        {"in any case, with either slash",
         {u"-e", u"d:/proj/build", u"D:\\Proj\\"},
         kWrong,
         "bad pattern 'd:/proj/build': patterns are paths below FOLDER, never on a drive: write "
         "'\\build'"},
        {"a drive and another path",
         {u"-e", u"D:\\Other\\x", u"D:\\Proj"},
         kWrong,
         "bad pattern 'D:\\Other\\x': patterns are paths below FOLDER, never on a drive: write "
         "'Other\\x' for one at any depth below it"},
        {"a server",
         {u"-e", u"\\\\srv\\share\\Proj\\b", u"\\\\srv\\share\\Proj"},
         kWrong,
         "bad pattern '\\\\srv\\share\\Proj\\b': patterns are paths below FOLDER, never a "
         "network path: write '\\b'"},
        {"FOLDER's path from its drive's root",
         {u"-e", u"\\Proj\\Build", u"C:\\Proj"},
         kWrong,
         "bad pattern '\\Proj\\Build': patterns are paths below FOLDER, and this one starts "
         "with FOLDER's own path 'C:\\Proj': write '\\Build'"},
        {"FOLDER itself",
         {u"-e", u"/proj", u"C:\\Proj"},
         kWrong,
         "bad pattern '/proj': it names FOLDER itself, which is never left out"},
    };
    rows.insert(rows.end(), windows.begin(), windows.end());
#else
    const std::vector<Row> posix = {
        {"FOLDER's path",
         {u"-e", u"/usr/share/doc", u"/usr"},
         kWrong,
         "bad pattern '/usr/share/doc': patterns are paths below FOLDER, and this one starts with "
         "FOLDER's own path '/usr': write '/share/doc'"},
        {"FOLDER written with a slash at its end",
         {u"-e", u"//usr//share", u"/usr/"},
         kWrong,
         "bad pattern '//usr//share': patterns are paths below FOLDER, and this one starts with "
         "FOLDER's own path '/usr': write '/share'"},
        {"FOLDER itself",
         {u"-e", u"/usr/", u"/usr"},
         kWrong,
         "bad pattern '/usr/': it names FOLDER itself, which is never left out"},
        {"FOLDER as given, below the current folder",
         {u"-e", u"/r/x", u"./r"},
         kWrong,
         "bad pattern '/r/x': patterns are paths below FOLDER, and this one starts with FOLDER's "
         "own path 'r': write '/x'"},
        {"a part escaped",
         {u"-e", u"/\\usr/share", u"/usr"},
         kRun,
         kDefaults + ", excludes, '/usr' '-'"},
        {"from a file",
         {u"--exclude-from", from, u"/usr"},
         kWrong,
         "bad pattern '/usr/share/doc': patterns are paths below FOLDER, and this one starts with "
         "FOLDER's own path '/usr': write '/share/doc' ('" +
             Printable(from) + "', line 2)"},
    };
    rows.insert(rows.end(), posix.begin(), posix.end());
#endif
    Check(rows);
    // FOLDER as the system finds it from the current folder.
    const std::u16string here = testing::Text(std::filesystem::current_path());
    std::u16string fromRoot = here;
#ifdef _WIN32
    fromRoot = here.substr(2); // without its drive: from the drive's root
#endif
    for (const std::u16string& pattern : {here, fromRoot}) {
        SCOPED_TRACE(Printable(pattern));
        CompanionOptions options = Prefilled();
        std::string why;
        EXPECT_EQ(ParseArguments({u"-e", pattern + kPathSeparator + u"x", u"."}, options, why),
                  kWrong);
        const bool drive = pattern.size() > 1 && pattern[1] == u':';
        const std::string said =
            InSystemQuotes(drive ? "never on a drive: write '" : "FOLDER's own path ");
        EXPECT_NE(why.find(said), std::string::npos) << why;
        const std::string suggested = InSystemQuotes({'\'', char(kPathSeparator), 'x', '\''});
        EXPECT_EQ(why.substr(why.size() - 4), suggested) << why;
    }
}

TEST(ParseArguments, RepeatedOptionsTakeTheLastValue) {
    Check({
        {"--jobs twice", {u"--jobs", u"2", u"--jobs=5", u"r", u"o"}, kRun, "jobs 5/5, 'r' 'o'"},
        {"--max-depth twice",
         {u"--max-depth=1", u"r", u"--max-depth", u"3", u"o"},
         kRun,
         kDefaults + ", depth 3, 'r' 'o'"},
        {"a flag twice", {u"--sort", u"--sort", u"r", u"o"}, kRun, kDefaults + ", sort, 'r' 'o'"},
        {"a good value, then a bad one",
         {u"--jobs", u"2", u"--jobs", u"0", u"r", u"o"},
         kWrong,
         "--jobs takes a count from 1 to 256, not '0'"},
    });
}

// The help the table writes: each option's short and long form in their
// columns, then its help, no line wider than a terminal, plain ASCII, and
// the limits of --jobs as the parser applies them.
TEST(HelpText, ListsTheOptionsInTheirColumnWithTheLimitsTheParserApplies) {
    const std::string help = HelpText();
    ASSERT_EQ(help.rfind("usage: velmora-export [OPTIONS] [--] FOLDER [OUTPUT]\n\n", 0), 0u);
    constexpr std::size_t kColumn = 25;
    std::vector<std::string> options;
    bool continued = false; // the lines of an option's help
    std::size_t start = 0;
    for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = help.substr(start, end - start);
        SCOPED_TRACE(line);
        EXPECT_LE(line.size(), 79u);
        for (std::size_t i = 0; i < line.size(); ++i) {
            EXPECT_TRUE(line[i] >= 0x20 && line[i] < 0x7F) << "plain printable ASCII";
            if (line[i] == '{') {
                EXPECT_EQ(line.substr(i, 2), "{}") << "a mark left in the text";
            }
        }
        // "  -j, --jobs N", "      --all-unlisted", "  --".
        const bool shortForm = line.size() > 6 && line.compare(0, 3, "  -") == 0 &&
                               line[3] != '-' && line.compare(4, 4, ", --") == 0;
        const bool longForm =
            line.compare(0, 8, "      --") == 0 || line.compare(0, 5, "  -- ") == 0;
        if (shortForm || longForm) {
            const std::size_t at = line.find("--");
            options.push_back((shortForm ? line.substr(2, 2) + " " : std::string()) +
                              line.substr(at, line.find(' ', at) - at));
            // A start that reaches the column has its help on the lines below.
            if (line.find("  ", line.find_first_not_of(' ')) == std::string::npos) {
                EXPECT_GE(line.size() + 1, kColumn) << "a short start has its help beside it";
                continued = true;
                continue;
            }
            ASSERT_GT(line.size(), kColumn);
            EXPECT_EQ(line.substr(kColumn - 2, 3).find_first_not_of(' '), 2u) << "the help column";
            continued = true;
        } else if (continued && !line.empty()) {
            EXPECT_EQ(line.find_first_not_of(' '), kColumn) << "continued in the help column";
        } else {
            EXPECT_NE(line.rfind("  -", 0), 0u) << "an option line of another shape";
            continued = false;
        }
    }
    EXPECT_EQ(start, help.size()) << "the help ends with a newline";
    const std::vector<std::string> expected = {"-j --jobs",
                                               "-d --max-depth",
                                               "-s --sort",
                                               "-P --no-follow",
                                               "-x --one-file-system",
                                               "-q --quiet",
                                               "-e --exclude",
                                               "--exclude-from",
                                               "--gitignore",
                                               "--lock-wait",
                                               "--all-unlisted",
                                               "-h --help",
                                               "-V --version",
                                               "--"};
    EXPECT_EQ(options, expected);

    CompanionOptions parsed;
    std::string why;
    ASSERT_EQ(ParseArguments({u"--jobs", u"0", u"r", u"o"}, parsed, why), Parsed::UsageError);
    const std::string range = "1 to " + std::to_string(kMaxJobs);
    EXPECT_NE(why.find("from " + range + ","), std::string::npos) << why;
    EXPECT_NE(help.find("walk on N threads (" + range + ")"), std::string::npos);
    EXPECT_NE(help.find("up to " + std::to_string(kMostDefaultJobs) + ","), std::string::npos);
}

// The help speaks of what the system it runs on has, and of nothing that
// only the other has: on Windows consoles, Ctrl+C, junctions, volumes and
// names in double quotation marks; on POSIX terminals, signals, mount
// points and shell quoting.
TEST(HelpText, SpeaksTheWordsOfTheSystemItRunsOn) {
    const std::vector<std::string> windows = {
        "Ctrl+C",  "Task Manager",           "junctions",          "another volume",
        "console", "double quotation marks", "cmd and PowerShell", "<U+001B>"};
    const std::vector<std::string> posix = {
        "SIGKILL",    "POSIX",      "$'",       "not UTF-8",
        "too few",    "open files", "terminal", "another file system",
        "mount point"};
#ifdef _WIN32
    const std::vector<std::string>& own = windows;
    const std::vector<std::string>& other = posix;
#else
    const std::vector<std::string>& own = posix;
    const std::vector<std::string>& other = windows;
#endif
    const std::string help = HelpText();
    for (const std::string& word : own) EXPECT_NE(help.find(word), std::string::npos) << word;
    for (const std::string& word : other) EXPECT_EQ(help.find(word), std::string::npos) << word;
    for (const std::string word : {"Windows", "Linux", "on POSIX"})
        EXPECT_EQ(help.find(word), std::string::npos) << "no other system named: " << word;
}

} // namespace
} // namespace velmora
