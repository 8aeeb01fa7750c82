#include "options.h"

#include "messages.h"

#include <algorithm>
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
    "Writes the folder hierarchy below FOLDER to the file OUTPUT as one JSON\n"
    "document: the folder's path is the only key, and each subfolder is a key\n"
    "whose value holds that folder's own subfolders. Files are not listed.\n"
    "The document is plain ASCII: characters above 127 are written as \\uXXXX.\n"
    "OUTPUT is replaced only once the whole document is written; until then an\n"
    "existing file keeps its content. A file written in place instead (one\n"
    "with other names, or in a folder that takes no new file) keeps its old\n"
    "content until the whole document is held and known to fit, then gets all\n"
    "of it; only a power cut, SIGKILL or an I/O error in the middle of that\n"
    "copy can leave it part-written. OUTPUT - writes to standard output.\n"
    "\n";

constexpr std::string_view kExitStatus =
    "\n"
    "Exit status:\n"
    "  0  the document was written, every folder listed\n"
    "  1  nothing was written: FOLDER cannot be opened and listed, too few\n"
    "     open files are allowed, or OUTPUT could not be written (an existing\n"
    "     OUTPUT is left as it was)\n"
    "  2  usage error\n"
    "  3  the document was written, but some folders could not be listed: they\n"
    "     stand in it as {} (or hold what could be read), and each is named on\n"
    "     standard error\n";

// The column where the options' help starts.
constexpr std::size_t kHelpColumn = 22;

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
    std::u16string_view name;
    std::u16string_view alias = {};  // another spelling, taken only as a whole argument
    const char* valueName = nullptr; // a count's name in the help; null: no value
    // Marks stand for what the text must follow: {range} for the count's
    // bounds, {cap} and {most} for the default jobs' limits.
    const char* help = "";
    unsigned low = 0; // a count's bounds
    unsigned high = 0;
    void (*apply)(CompanionOptions& options, unsigned count) = nullptr;
    Parsed ends = Parsed::Run; // not Run: the parse ends with this outcome
};

const Option kOptions[] = {
    {.name = u"--jobs",
     .valueName = "N",
     .help = "walk on N threads ({range}); default: the processors\n"
             "this process may use, at most {cap}, and more, up to {most},\n"
             "while they wait on a slow file system; the document is\n"
             "the same for any N",
     .low = 1,
     .high = kMaxJobs,
     .apply = [](CompanionOptions& o, unsigned n) { o.tree.jobs = o.tree.mostJobs = n; }},
    {.name = u"--max-depth",
     .valueName = "N",
     .help = "write N levels of folders below FOLDER; those of level N\n"
             "are written empty, {}, without being listed",
     .low = 0,
     .high = kNoBound,
     .apply = [](CompanionOptions& o, unsigned n) { o.tree.maxDepth = n; }},
    {.name = u"--sort",
     .help = "members in the code-unit order of their names (UTF-16),\n"
             "not the order the system lists them in: output that\n"
             "compares across machines",
     .apply = [](CompanionOptions& o, unsigned) { o.tree.sort = true; }},
    {.name = u"--no-follow",
     .help = "leave out links to folders (and, on Windows, junctions)\n"
             "instead of walking through them",
     .apply = [](CompanionOptions& o, unsigned) { o.tree.followLinks = false; }},
    {.name = u"--one-file-system",
     .help = "do not descend into folders of another device or volume:\n"
             "they are written empty, {}",
     .apply = [](CompanionOptions& o, unsigned) { o.tree.oneFileSystem = true; }},
    {.name = u"--quiet",
     .help = "no progress line and no lines about folders that could\n"
             "not be listed (the exit status still tells)",
     .apply = [](CompanionOptions& o, unsigned) { o.quiet = true; }},
    {.name = u"--help", .alias = u"-h", .help = "show this help and exit", .ends = Parsed::Help},
    {.name = u"--version", .help = "show the version and exit", .ends = Parsed::Version},
};

std::string Range(const Option& o) {
    std::string range = std::to_string(o.low);
    if (o.high != kNoBound) range += " to " + std::to_string(o.high);
    return range;
}

// What the value must be, for the messages.
std::string ValueHelp(const Option& o) { return "a count from " + Range(o); }

void Replace(std::string& text, std::string_view mark, const std::string& by) {
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + by.size()))
        text.replace(at, mark.size(), by);
}

std::string HelpOf(const Option& o) {
    std::string text = o.help;
    Replace(text, "{range}", Range(o));
    Replace(text, "{cap}", std::to_string(kDefaultJobsCap));
    Replace(text, "{most}", std::to_string(kMostDefaultJobs));
    return text;
}

// An option that ends the parse is taken only as the whole argument, so
// "--help=x" is no help but an unknown option.
const Option* Find(std::u16string_view arg, std::u16string_view name) {
    for (const Option& o : kOptions) {
        const bool ends = o.ends != Parsed::Run;
        if (ends ? (arg == o.name || arg == o.alias) : name == o.name) return &o;
    }
    return nullptr;
}

} // namespace

std::string HelpText() {
    std::string out(kUsage);
    out += kAbout;
    const auto column = [](std::string& line) {
        line.append(line.size() < kHelpColumn ? kHelpColumn - line.size() : 1, ' ');
    };
    for (const Option& o : kOptions) {
        std::string line = "  " + MessageText(o.name);
        if (o.valueName != nullptr) line += std::string(" ") + o.valueName;
        column(line);
        for (char c : HelpOf(o)) {
            line.push_back(c);
            if (c == '\n') {
                std::string indent;
                column(indent);
                line += indent;
            }
        }
        out += line + "\n";
    }
    out += kExitStatus;
    return out;
}

Parsed ParseArguments(std::vector<std::u16string> args, CompanionOptions& options,
                      std::string& why) {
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
        const std::size_t equals = arg.find(u'=');
        const std::u16string_view name = std::u16string_view(arg).substr(0, equals);
        const Option* option = Find(arg, name);
        if (option == nullptr) {
            why = "unknown option '" + MessageText(arg) + "'";
            return Parsed::UsageError;
        }
        if (option->ends != Parsed::Run) return option->ends;

        unsigned count = 0;
        if (option->valueName == nullptr) {
            if (equals != std::u16string::npos) {
                why = MessageText(name) + " takes no value";
                return Parsed::UsageError;
            }
        } else {
            std::u16string_view value;
            if (equals != std::u16string::npos) {
                value = std::u16string_view(arg).substr(equals + 1);
            } else if (i + 1 == args.size()) {
                why = MessageText(name) + " needs " + ValueHelp(*option);
                return Parsed::UsageError;
            } else {
                value = args[++i];
            }
            if (!ParseCount(value, option->low, option->high, count)) {
                why = MessageText(name) + " takes " + ValueHelp(*option) + ", not '" +
                      MessageText(value) + "'";
                return Parsed::UsageError;
            }
        }
        option->apply(options, count);
    }
    if (operands.size() < 2) {
        why = "FOLDER and OUTPUT are both needed";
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
    if (operands[1].empty()) {
        why = "OUTPUT is empty";
        return Parsed::UsageError;
    }
    options.folder = std::move(operands[0]);
    options.output = std::move(operands[1]);
    return Parsed::Run;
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
