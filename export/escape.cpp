#include "escape.h"

#include <type_traits>

namespace velmora {

namespace {

// Copies the run of code units below kLimit that starts at p and is free of
// what JSON must escape (when kJson), narrowed or not; returns its end. The
// bounds are template arguments so that the scan stays a tight loop, and
// UTF-16 into UTF-16 is one block copy.
template <unsigned kLimit, bool kJson, typename Char>
const char16_t* CopyRun(std::basic_string<Char>& out, const char16_t* p, const char16_t* end) {
    const char16_t* run = p;
    while (p < end && *p < kLimit && !(kJson && NeedsJsonEscape(*p))) ++p;
    const std::size_t n = static_cast<std::size_t>(p - run);
    if constexpr (std::is_same_v<Char, char16_t>) {
        out.append(run, n);
    } else {
        const std::size_t old = out.size();
        out.resize(old + n);
        Char* dst = out.data() + old;
        for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<Char>(run[i]);
    }
    return p;
}

// The escape pass visits the whole document: runs of escapes are written
// in their own loop, so that a run of accented names costs no call per
// code unit to the copy of the empty ASCII run between them.
template <typename Char>
void EscapeAboveAscii(std::basic_string<Char>& out, std::u16string_view text) {
    const char16_t* p = text.data();
    const char16_t* const end = p + text.size();
    while (p < end) {
        p = CopyRun<0x80, false>(out, p, end);
        while (p < end && *p >= 0x80) AppendUnicodeEscape(out, *p++);
    }
}

} // namespace

void AppendJsonStringBody(std::u16string& out, std::u16string_view text) {
    const char16_t* p = text.data();
    const char16_t* const end = p + text.size();
    while ((p = CopyRun<0x10000, true>(out, p, end)) < end) AppendJsonEscape(out, *p++);
}

void AppendEscapedNonAscii(std::u16string& out, std::u16string_view text) {
    EscapeAboveAscii(out, text);
}

void AppendEscapedNonAscii(std::string& out, std::u16string_view text) {
    EscapeAboveAscii(out, text);
}

void AppendAscii(std::string& out, std::u16string_view text) {
    CopyRun<0x80, false>(out, text.data(), text.data() + text.size());
}

void AppendAsciiJson(std::string& out, std::u16string_view text) {
    const char16_t* p = text.data();
    const char16_t* const end = p + text.size();
    while ((p = CopyRun<0x80, true>(out, p, end)) < end) {
        const char16_t c = *p++;
        if (c < 0x80) {
            AppendJsonEscape(out, c);
        } else {
            AppendUnicodeEscape(out, c);
        }
    }
}

} // namespace velmora
