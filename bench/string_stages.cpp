// Throughput of the export's string stages, in bytes of input per second:
// the escape pass and the UTF-8 conversion over whole documents, the JSON
// escaping of names and the decoding of POSIX byte names one name at a time,
// as the walk calls them. Output buffers are reused, as in the export.
#include "byte_names.h"
#include "export.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Names of the shapes met in real trees: short and long, with spaces, dots
// and the odd accented letter. Every seventh is the accented form, as in the
// benchmark's synthetic tree.
const std::vector<std::u16string>& Names(bool accented) {
    static const std::vector<std::u16string> plain = {
        u"src",       u"Documents",   u"node_modules",     u"Program Files (x86)",
        u"d3",        u".git",        u"build-2024-01-17", u"Photos",
        u"lib",       u"third_party", u"v1.2.3",           u"tmp",
        u"Caf\u00E9", u"Projects",
    };
    static const std::vector<std::u16string> foreign = {
        u"\u65E5\u672C\u8A9E",
        u"\u0414\u043E\u043A\u0443\u043C\u0435\u043D\u0442\u044B",
        u"\u00C4rger \u00FCber \u00D6l",
        u"\u20AC \u5831\u544A",
        u"\U0001F600 emoji",
        u"\u03B1\u03B2\u03B3",
    };
    return accented ? foreign : plain;
}

// A document body the way the walk builds it: fan-out `fanout`, `depth`
// levels, every seventh member name taken from the accented list when
// `accentEvery` is 7, or from it always when 1, or never when 0.
void AppendMembers(std::u16string& text, int fanout, int depth, int accentEvery,
                   unsigned& counter) {
    for (int i = 0; i < fanout; ++i) {
        ++counter;
        const bool accented = accentEvery != 0 && counter % static_cast<unsigned>(accentEvery) == 0;
        const auto& names = Names(accented);
        text.push_back(u'"');
        text.append(names[counter % names.size()]);
        text.append(u"\" : {");
        if (depth > 1) AppendMembers(text, fanout, depth - 1, accentEvery, counter);
        text.push_back(u'}');
        if (i + 1 < fanout) text.push_back(u',');
    }
}

std::u16string Document(int accentEvery) {
    std::u16string text = u"\"/home/user/\": {";
    unsigned counter = 0;
    AppendMembers(text, 10, 5, accentEvery, counter);
    return text;
}

// accentEvery: 0 = pure ASCII, 7 = mostly ASCII (the bench tree), 1 = every
// name accented.
void BM_EscapeNonAscii(benchmark::State& state) {
    const std::u16string text = Document(static_cast<int>(state.range(0)));
    std::u16string out;
    for (auto _ : state) {
        out.clear();
        velmora::AppendEscapedNonAscii(out, text);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size() * sizeof(char16_t)));
}
BENCHMARK(BM_EscapeNonAscii)->Arg(0)->Arg(7)->Arg(1);

// The second line is the escaped text, so it is plain ASCII; the accented
// document shows the cost of the general path.
void BM_AppendUtf8(benchmark::State& state) {
    std::u16string text;
    if (state.range(0) == 0) {
        velmora::AppendEscapedNonAscii(text, Document(7));
    } else {
        text = Document(1);
    }
    std::string out;
    for (auto _ : state) {
        out.clear();
        velmora::AppendUtf8(out, text);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size() * sizeof(char16_t)));
}
BENCHMARK(BM_AppendUtf8)->Arg(0)->Arg(1);

// 7: the name mix of the bench tree; 1: every name accented.
std::vector<std::u16string> NameList(int accentEvery) {
    std::vector<std::u16string> list;
    for (unsigned i = 1; i <= 10000; ++i) {
        const auto& names = Names(i % static_cast<unsigned>(accentEvery) == 0);
        list.push_back(names[i % names.size()]);
    }
    return list;
}

void BM_AppendJsonStringBody(benchmark::State& state) {
    const std::vector<std::u16string> names = NameList(static_cast<int>(state.range(0)));
    std::size_t units = 0;
    for (const auto& n : names) units += n.size();
    std::u16string out;
    for (auto _ : state) {
        out.clear();
        for (const auto& n : names) velmora::AppendJsonStringBody(out, n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(units * sizeof(char16_t)));
}
BENCHMARK(BM_AppendJsonStringBody)->Arg(7)->Arg(1);

// Each name decoded into the one reused buffer, as the POSIX listing does.
void BM_AppendDecodedName(benchmark::State& state) {
    std::vector<std::string> names;
    std::size_t bytes = 0;
    for (const auto& n : NameList(static_cast<int>(state.range(0)))) {
        names.push_back(velmora::EncodeName(n));
        bytes += names.back().size();
    }
    std::u16string out;
    for (auto _ : state) {
        for (const auto& n : names) {
            out.clear();
            velmora::AppendDecodedName(out, n);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_AppendDecodedName)->Arg(7)->Arg(1);

} // namespace

BENCHMARK_MAIN();
