#include "options.h"

#include "byte_names.h"
#include "exclusion_files.h"
#include "messages.h"
#include "paths.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <unistd.h>
#endif

namespace velmora {

namespace {

// Measured on 15 cores (bench/README.md): a warm local tree gains little
// past 8 threads, but a file system that makes each read wait keeps
// gaining up to 15 (0.13x of one thread at 8, 0.08x at 15). Past 16 each
// thread's share of the open-file limit only shrinks.
constexpr unsigned kDefaultJobsCap = 16;

// A bound this large is none that a user meets, so the text leaves it out.
constexpr unsigned kNoBound = kNoDepthLimit - 1;

constexpr std::string_view kAbout =
    "\n"
    "Writes the folder hierarchy below FOLDER as one JSON document, to the file\n"
    "OUTPUT or, when OUTPUT is left out, to standard output: the folder's path\n"
    "is the only key, and each subfolder is a key whose value holds that\n"
    "folder's own subfolders. Files are not listed.\n"
    "The document is plain ASCII: characters above 127 are written as \\uXXXX.\n"
    "OUTPUT is replaced only once the whole document is written; until then an\n"
    "existing file keeps its content. A file written in place instead (one\n"
    "with other names, or in a folder that takes no new file) keeps its old\n"
    "content until the whole document is held and known to fit, then gets all\n"
#ifdef _WIN32
    "of it; only a power cut, the program ended by force (Task Manager,\n"
    "taskkill /f), its console closed or the user signing out, or an I/O error\n"
    "in the middle of that copy can leave it part-written (Ctrl+C and\n"
    "Ctrl+Break wait for the copy to end). OUTPUT - writes to standard output.\n"
#else
    "of it; only a power cut, SIGKILL or an I/O error in the middle of that\n"
    "copy can leave it part-written. OUTPUT - writes to standard output.\n"
#endif
    "\n";

constexpr std::string_view kExitStatus =
    "\n"
    "Exit status:\n"
    "  0  the document was written, every folder listed\n"
#ifdef _WIN32
    "  1  the export failed: FOLDER cannot be opened and listed, or OUTPUT\n"
    "     could not be written (an existing OUTPUT is left as it was; into\n"
    "     standard output, what went out before the failure is not taken\n"
    "     back)\n"
#else
    "  1  the export failed: FOLDER cannot be opened and listed, too few\n"
    "     open files are allowed, or OUTPUT could not be written (an existing\n"
    "     OUTPUT is left as it was; into standard output, what went out\n"
    "     before the failure is not taken back)\n"
#endif
    "  2  usage error\n"
    "  3  the document was written, but some folders could not be listed: they\n"
    "     stand in it as {} (or hold what could be read), and the first {shown}\n"
    "     are named on standard error, then counted (all with --all-unlisted)\n"
    "\n"
#ifdef _WIN32
    "In a console window, standard error shows how many folders have been\n"
    "listed while the walk runs, unless the document goes to that console too.\n"
    "Names in messages stand in double quotation marks, as cmd and PowerShell\n"
    "take a path (\"D:\\Bob's Files\"); a control character or bidirectional\n"
    "control in a name stands between its quoted parts as <U+XXXX> (a name\n"
    "ESC x is written <U+001B>\"x\").\n";
#else
    "On a terminal, standard error shows how many folders have been listed\n"
    "while the walk runs, unless the document goes to that terminal too.\n"
    "Names in messages are quoted as a POSIX shell reads them: printable text\n"
    "in '...', control characters, bidirectional controls and bytes that are\n"
    "not UTF-8 as escapes in $'...' (a name ESC x is written $'\\033''x').\n";
#endif

// The column where the options' help starts: past "  -x, --one-file-system".
constexpr std::size_t kHelpColumn = 25;

// A count: digits only, within [low, high].
bool ParseCount(std::u16string_view text, unsigned low, unsigned high, unsigned& out) {
    if (text.empty() || text.size() > 10) return false;
    unsigned long long n = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
        n = n * 10 + static_cast<unsigned>(c - u'0');
    }
    if (n < low || n > high) return false;
    out = static_cast<unsigned>(n);
    return true;
}

struct Option {
    char16_t letter = 0; // the short form, -letter; 0: none
    std::u16string_view name;
    const char* valueName = nullptr; // the value's name in the help; null: no value
    // What a text value must be, for the messages; null: the value is a
    // count, given to apply.
    const char* textHelp = nullptr;
    // Marks stand for what the text must follow: {range} for the count's
    // bounds, {cap} and {most} for the default jobs' limits, {shown} for
    // the unlisted folders named.
    const char* help = "";
    unsigned low = 0; // a count's bounds
    unsigned high = 0;
    void (*apply)(CompanionOptions& options, unsigned count) = nullptr;
    // Takes a text value; false, with why, when it is no good.
    bool (*take)(CompanionOptions& options, std::u16string_view value, std::string& why) = nullptr;
    Parsed ends = Parsed::Run; // not Run: the parse ends with this outcome
};

// A pattern, from where it was given (empty: the command line). One that
// starts from a root is held against FOLDER once it is known; one of a
// drive or a server can only be refused then, with what was meant.
bool AddPattern(CompanionOptions& options, std::u16string_view pattern, const std::string& where,
                std::string& why) {
    if (StartsFromARoot(pattern)) options.rooted.emplace_back(std::u16string(pattern), where);
    if (NamesADriveOrServer(pattern)) return true;
    std::string fault;
    if (options.tree.exclusions.Add(pattern, fault)) return true;
    why = "bad pattern " + QuotedText(pattern) + ": " + fault + where;
    return false;
}

bool Exclude(CompanionOptions& options, std::u16string_view pattern, std::string& why) {
    return AddPattern(options, pattern, {}, why);
}

bool ExcludeFrom(CompanionOptions& options, std::u16string_view path, std::string& why) {
    std::vector<PatternLine> lines;
    if (!ReadExclusionFile(path, lines, why)) return false;
    const std::string file = QuotedText(path);
    for (const PatternLine& line : lines)
        if (!AddPattern(options, line.text,
                        " (" + file + ", line " + std::to_string(line.number) + ")", why))
            return false;
    return true;
}

const Option kOptions[] = {
    {.letter = u'j',
     .name = u"--jobs",
     .valueName = "N",
     .help = "walk on N threads ({range}); default: the processors\n"
             "this process may use, at most {cap}, and more, up to {most},\n"
             "while they wait on a slow file system; the document\n"
             "is the same for any N",
     .low = 1,
     .high = kMaxJobs,
     .apply = [](CompanionOptions& o, unsigned n) { o.tree.jobs = o.tree.mostJobs = n; }},
    {.letter = u'd',
     .name = u"--max-depth",
     .valueName = "N",
     .help = "write N levels of folders below FOLDER; those of\n"
             "level N are written empty, {}, without being listed",
     .low = 0,
     .high = kNoBound,
     .apply = [](CompanionOptions& o, unsigned n) { o.tree.maxDepth = n; }},
    {.letter = u's',
     .name = u"--sort",
     .help = "members in the code-unit order of their names\n"
             "(UTF-16), not the order the system lists them in:\n"
             "output that compares across machines",
     .apply = [](CompanionOptions& o, unsigned) { o.tree.sort = true; }},
    {.letter = u'P',
     .name = u"--no-follow",
#ifdef _WIN32
     .help = "leave out junctions and links to folders instead\n"
             "of walking through them",
#else
     .help = "leave out links to folders instead of walking\n"
             "through them",
#endif
     .apply = [](CompanionOptions& o, unsigned) { o.tree.followLinks = false; }},
    {.letter = u'x',
     .name = u"--one-file-system",
#ifdef _WIN32
     .help = "do not descend into folders on another volume\n"
             "(a drive mounted in a folder): they are written\n"
             "empty, {}",
#else
     .help = "do not descend into folders of another file system\n"
             "(a mount point): they are written empty, {}",
#endif
     .apply = [](CompanionOptions& o, unsigned) { o.tree.oneFileSystem = true; }},
    {.letter = u'q',
     .name = u"--quiet",
     .help = "no progress line and no lines about folders that\n"
             "could not be listed (the exit status still tells)",
     .apply = [](CompanionOptions& o, unsigned) { o.quiet = true; }},
    {.letter = u'e',
     .name = u"--exclude",
     .valueName = "PATTERN",
     .textHelp = "a pattern",
#ifdef _WIN32
     .help = "leave out the folders PATTERN matches, and all\n"
             "below them: without / or \\ it matches a folder's\n"
             "name, with one its path below FOLDER (a leading /\n"
             "anchors it there); *, ? and [...] as in the shell, *\n"
             "not across /; case does not matter; may be given\n"
             "again",
#else
     .help = "leave out the folders PATTERN matches, and all\n"
             "below them: without / it matches a folder's name,\n"
             "with / its path below FOLDER (a leading / anchors\n"
             "it there); *, ? and [...] as in the shell, * not\n"
             "across /, on the name's bytes; may be given again",
#endif
     .take = &Exclude},
    {.name = u"--exclude-from",
     .valueName = "FILE",
     .textHelp = "a file",
     .help = "the patterns in FILE, one a line (- for standard\n"
             "input); blank lines and lines that start with #\n"
             "are left out",
     .take = &ExcludeFrom},
    {.name = u"--gitignore",
     .help = "leave out the folders that git ignores: the rules\n"
             "of the .gitignore files in the folders walked, and\n"
             "of .git/info/exclude at a repository's top",
     .apply = [](CompanionOptions& o, unsigned) { o.tree.gitignore = true; }},
    {.name = u"--lock-wait",
     .valueName = "SECONDS",
     .help = "give up after SECONDS ({range} or more) when\n"
             "another process holds a lock on an OUTPUT written\n"
             "in place (exit status 1); default: wait as long as\n"
             "it takes, saying so at once",
     .low = 0,
     .high = kNoBound,
     .apply = [](CompanionOptions& o, unsigned n) { o.lockWaitMs = 1000LL * n; }},
    {.name = u"--all-unlisted",
     .help = "name every folder that could not be listed, not\n"
             "only the first {shown} (the names are kept until the\n"
             "walk ends)",
     .apply = [](CompanionOptions& o, unsigned) { o.tree.keepUnlisted = SIZE_MAX; }},
    {.letter = u'h', .name = u"--help", .help = "show this help and exit", .ends = Parsed::Help},
    {.letter = u'V',
     .name = u"--version",
     .help = "show the version and exit",
     .ends = Parsed::Version},
};

// Not an option but the end of them, shown among them.
constexpr std::string_view kEndOfOptions = "  --";
constexpr std::string_view kEndOfOptionsHelp =
    "end the options: what follows is FOLDER and OUTPUT,\n"
    "even when it starts with -";

std::string Range(const Option& o) {
    std::string range = std::to_string(o.low);
    if (o.high != kNoBound) range += " to " + std::to_string(o.high);
    return range;
}

// What the value must be, for the messages.
std::string ValueHelp(const Option& o) {
    if (o.textHelp != nullptr) return o.textHelp;
    return "a count from " + Range(o);
}

void Replace(std::string& text, std::string_view mark, const std::string& by) {
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + by.size()))
        text.replace(at, mark.size(), by);
}

std::string Filled(std::string text, const Option* o = nullptr) {
    if (o != nullptr) Replace(text, "{range}", Range(*o));
    Replace(text, "{cap}", std::to_string(kDefaultJobsCap));
    Replace(text, "{most}", std::to_string(kMostDefaultJobs));
    Replace(text, "{shown}", std::to_string(kUnlistedShown));
    return text;
}

// The long option a name stands for, as getopt takes them: the one of that
// name, or the only one it begins (--sor for --sort); null, with why, for
// none or more than one. An option that ends the parse is taken only as the
// whole argument, so "--help=x" is no help but an unknown option.
const Option* FindLong(std::u16string_view arg, std::u16string_view name, std::string& why) {
    const Option* found = nullptr;
    std::vector<const Option*> begun;
    for (const Option& o : kOptions) {
        if (name == o.name) {
            found = &o;
            break;
        }
        if (name.size() > 2 && o.name.substr(0, name.size()) == name) begun.push_back(&o);
    }
    if (found == nullptr && begun.size() == 1) found = begun[0];
    if (found == nullptr && begun.size() > 1) {
        why = "ambiguous option " + QuotedText(arg) + ": ";
        for (std::size_t i = 0; i < begun.size(); ++i)
            why += (i == 0                  ? ""
                    : i + 1 == begun.size() ? " or "
                                            : ", ") +
                   MessageText(begun[i]->name);
        return nullptr;
    }
    if (found == nullptr || (found->ends != Parsed::Run && arg.size() != name.size())) {
        why = "unknown option " + QuotedText(arg);
        return nullptr;
    }
    return found;
}

const Option* FindShort(char16_t letter) {
    for (const Option& o : kOptions)
        if (o.letter != 0 && o.letter == letter) return &o;
    return nullptr;
}

// The option's value, as spelled is the option as the user typed it.
bool Take(const Option& option, std::u16string_view spelled, std::u16string_view value,
          CompanionOptions& options, std::string& why) {
    if (option.take != nullptr) return option.take(options, value, why);
    unsigned count = 0;
    if (!ParseCount(value, option.low, option.high, count)) {
        why = MessageText(spelled) + " takes " + ValueHelp(option) + ", not " + QuotedText(value);
        return false;
    }
    option.apply(options, count);
    return true;
}

// One helped option: its start, then the help in its column, continued there.
void AddHelped(std::string& out, std::string line, std::string_view help) {
    const auto column = [](std::string& text) {
        text.append(text.size() < kHelpColumn ? kHelpColumn - text.size() : 1, ' ');
    };
    // A start that reaches the column has its help on the lines below.
    if (line.size() + 1 >= kHelpColumn) {
        out += line + "\n";
        line.clear();
    }
    column(line);
    for (char c : help) {
        line.push_back(c);
        if (c == '\n') {
            std::string indent;
            column(indent);
            line += indent;
        }
    }
    out += line + "\n";
}

} // namespace

std::string HelpText() {
    std::string out(kUsage);
    out += Filled(std::string(kAbout));
    for (const Option& o : kOptions) {
        std::string line = "  ";
        if (o.letter != 0) {
            line += '-';
            line += static_cast<char>(o.letter);
            line += ", ";
        } else {
            line += "    ";
        }
        line += MessageText(o.name);
        if (o.valueName != nullptr) line += std::string(" ") + o.valueName;
        AddHelped(out, line, Filled(o.help, &o));
    }
    AddHelped(out, std::string(kEndOfOptions), kEndOfOptionsHelp);
    out += Filled(std::string(kExitStatus));
    return out;
}

namespace {

Parsed Parse(std::vector<std::u16string>& args, CompanionOptions& options, std::string& why) {
    std::vector<std::u16string> operands;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::u16string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != u'-') {
            operands.push_back(std::move(arg));
            continue;
        }
        if (arg == u"--") {
            optionsEnded = true;
            continue;
        }
        if (arg[1] != u'-') {
            // Short options, bundled: each letter is one, up to the first
            // that takes a value, which takes the rest of the argument or,
            // when nothing is left, the next one. --help and --version end
            // the parse only once the whole bundle is read.
            Parsed ends = Parsed::Run;
            for (std::size_t at = 1; at < arg.size(); ++at) {
                const Option* option = FindShort(arg[at]);
                const std::u16string spelled{u'-', arg[at]};
                if (option == nullptr) {
                    why = "unknown option " + QuotedText(spelled);
                    if (arg.size() > 2) why += " in " + QuotedText(arg);
                    return Parsed::UsageError;
                }
                if (option->ends != Parsed::Run) {
                    if (ends == Parsed::Run) ends = option->ends;
                    continue;
                }
                if (option->valueName == nullptr) {
                    option->apply(options, 0);
                    continue;
                }
                std::u16string_view value = std::u16string_view(arg).substr(at + 1);
                if (value.empty()) {
                    if (i + 1 == args.size()) {
                        why = MessageText(spelled) + " needs " + ValueHelp(*option);
                        return Parsed::UsageError;
                    }
                    value = args[++i];
                }
                if (!Take(*option, spelled, value, options, why)) return Parsed::UsageError;
                break;
            }
            if (ends != Parsed::Run) return ends;
            continue;
        }
        const std::size_t equals = arg.find(u'=');
        const std::u16string_view name = std::u16string_view(arg).substr(0, equals);
        const Option* option = FindLong(arg, name, why);
        if (option == nullptr) return Parsed::UsageError;
        if (option->ends != Parsed::Run) return option->ends;

        if (option->valueName == nullptr) {
            if (equals != std::u16string::npos) {
                why = MessageText(option->name) + " takes no value";
                return Parsed::UsageError;
            }
            option->apply(options, 0);
            continue;
        }
        std::u16string_view value;
        if (equals != std::u16string::npos) {
            value = std::u16string_view(arg).substr(equals + 1);
        } else if (i + 1 == args.size()) {
            why = MessageText(option->name) + " needs " + ValueHelp(*option);
            return Parsed::UsageError;
        } else {
            value = args[++i];
        }
        if (!Take(*option, option->name, value, options, why)) return Parsed::UsageError;
    }
    if (operands.empty()) {
        why = "FOLDER is needed";
        return Parsed::UsageError;
    }
    if (operands.size() > 2) {
        why = "too many arguments";
        return Parsed::UsageError;
    }
    if (operands[0].empty()) {
        why = "FOLDER is empty";
        return Parsed::UsageError;
    }
    if (operands.size() == 2 && operands[1].empty()) {
        why = "OUTPUT is empty";
        return Parsed::UsageError;
    }
    for (const auto& [pattern, where] : options.rooted) {
#ifdef _WIN32
        const std::u16string_view folder = WithoutEnclosingQuotes(operands[0]);
#else
        const std::u16string_view folder = operands[0];
#endif
        std::string fault;
        if (NeverMatchesBelow(pattern, folder, fault)) {
            why = "bad pattern " + QuotedText(pattern) + ": " + fault + where;
            return Parsed::UsageError;
        }
    }
    options.folder = std::move(operands[0]);
    options.output = operands.size() == 2 ? std::move(operands[1]) : u"-";
    return Parsed::Run;
}

} // namespace

Parsed ParseArguments(std::vector<std::u16string> args, CompanionOptions& options,
                      std::string& why) {
    try {
        return Parse(args, options, why);
    } catch (const std::bad_alloc&) {
        // What the parse held is let go by now; these words need no more.
        why = "out of memory";
        return Parsed::UsageError;
    }
}

unsigned DefaultJobs() {
    unsigned usable = 1;
#ifdef _WIN32
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
        usable = 0;
        for (; process != 0; process &= process - 1) ++usable;
    }
#else
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        usable = static_cast<unsigned>(CPU_COUNT(&set));
    } else {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        if (online > 0) usable = static_cast<unsigned>(online);
    }
#endif
    return std::clamp(usable, 1u, kDefaultJobsCap);
}

} // namespace velmora
