#include "options.h"

#include "byte_names.h"

#include <algorithm>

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
    const char* valueName; // null: the option takes no value
    const char* help;
    // Applies the value (empty for a flag); false when it is not one.
    bool (*apply)(CompanionOptions& options, std::u16string_view value);
    const char* valueHelp; // what the value must be, for the message
};

const Option kOptions[] = {
    {u"--jobs", "N",
     "walk on N threads (1 to 256); default: the processors\n"
     "this process may use, at most 16, and more, up to 128,\n"
     "while they wait on a slow file system; the document is\n"
     "the same for any N",
     [](CompanionOptions& o, std::u16string_view v) {
         if (!ParseCount(v, 1, kMaxJobs, o.tree.jobs)) return false;
         o.tree.mostJobs = o.tree.jobs;
         return true;
     },
     "a count from 1 to 256"},
    {u"--max-depth", "N",
     "write N levels of folders below FOLDER; those of level N\n"
     "are written empty, {}, without being listed",
     [](CompanionOptions& o, std::u16string_view v) {
         return ParseCount(v, 0, kNoDepthLimit - 1, o.tree.maxDepth);
     },
     "a count from 0"},
    {u"--sort", nullptr,
     "members in the code-unit order of their names (UTF-16),\n"
     "not the order the system lists them in: output that\n"
     "compares across machines",
     [](CompanionOptions& o, std::u16string_view) {
         o.tree.sort = true;
         return true;
     },
     nullptr},
    {u"--no-follow", nullptr,
     "leave out links to folders (and, on Windows, junctions)\n"
     "instead of walking through them",
     [](CompanionOptions& o, std::u16string_view) {
         o.tree.followLinks = false;
         return true;
     },
     nullptr},
    {u"--one-file-system", nullptr,
     "do not descend into folders of another device or volume:\n"
     "they are written empty, {}",
     [](CompanionOptions& o, std::u16string_view) {
         o.tree.oneFileSystem = true;
         return true;
     },
     nullptr},
    {u"--quiet", nullptr,
     "no progress line and no lines about folders that could\n"
     "not be listed (the exit status still tells)",
     [](CompanionOptions& o, std::u16string_view) {
         o.quiet = true;
         return true;
     },
     nullptr},
};

} // namespace

std::string MessageText(std::u16string_view text) {
#ifdef _WIN32
    std::string out;
    AppendUtf8(out, text);
    return out;
#else
    return EncodeName(text);
#endif
}

std::string OptionsHelp() {
    std::string out;
    const auto column = [](std::string& line) {
        line.append(line.size() < 22 ? 22 - line.size() : 1, ' ');
    };
    for (const Option& o : kOptions) {
        std::string line = "  " + MessageText(o.name);
        if (o.valueName != nullptr) line += std::string(" ") + o.valueName;
        column(line);
        for (const char* h = o.help; *h != '\0'; ++h) {
            line.push_back(*h);
            if (*h == '\n') {
                std::string indent;
                column(indent);
                line += indent;
            }
        }
        out += line + "\n";
    }
    out += "  --help              show this help and exit\n";
    out += "  --version           show the version and exit\n";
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
        if (arg == u"--help" || arg == u"-h") return Parsed::Help;
        if (arg == u"--version") return Parsed::Version;

        const std::size_t equals = arg.find(u'=');
        const std::u16string_view name = std::u16string_view(arg).substr(0, equals);
        const Option* option = nullptr;
        for (const Option& o : kOptions)
            if (o.name == name) option = &o;
        if (option == nullptr) {
            why = "unknown option '" + MessageText(arg) + "'";
            return Parsed::UsageError;
        }
        std::u16string_view value;
        if (option->valueName == nullptr) {
            if (equals != std::u16string::npos) {
                why = MessageText(name) + " takes no value";
                return Parsed::UsageError;
            }
        } else if (equals != std::u16string::npos) {
            value = std::u16string_view(arg).substr(equals + 1);
        } else if (i + 1 == args.size()) {
            why = MessageText(name) + " needs " + option->valueHelp;
            return Parsed::UsageError;
        } else {
            value = args[++i];
        }
        if (!option->apply(options, value)) {
            why = MessageText(name) + " takes " + option->valueHelp + ", not '" +
                  MessageText(value) + "'";
            return Parsed::UsageError;
        }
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
