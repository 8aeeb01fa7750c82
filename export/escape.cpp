#include "escape.h"

namespace velmora {

namespace {

// Copies the run of code units below `limit` that starts at p and is free of
// what JSON must escape (when `json`), narrowed or not; returns its end.
template <typename Char>
const char16_t* CopyRun(std::basic_string<Char>& out, const char16_t* p, const char16_t* end,
                        unsigned limit, bool json) {
    const char16_t* run = p;
    while (p < end && *p < limit && !(json && NeedsJsonEscape(*p))) ++p;
    const std::size_t old = out.size();
    out.resize(old + static_cast<std::size_t>(p - run));
    Char* dst = out.data() + old;
    for (const char16_t* c = run; c < p; ++c) *dst++ = static_cast<Char>(*c);
    return p;
}

} // namespace

void AppendJsonStringBody(std::u16string& out, std::u16string_view text) {
    const char16_t* p = text.data();
    const char16_t* const end = p + text.size();
    while ((p = CopyRun(out, p, end, 0x10000, true)) < end) AppendJsonEscape(out, *p++);
}

void AppendEscapedNonAscii(std::u16string& out, std::u16string_view text) {
    const char16_t* p = text.data();
    const char16_t* const end = p + text.size();
    while ((p = CopyRun(out, p, end, 0x80, false)) < end) AppendUnicodeEscape(out, *p++);
}

void AppendEscapedNonAscii(std::string& out, std::u16string_view text) {
    const char16_t* p = text.data();
    const char16_t* const end = p + text.size();
    while ((p = CopyRun(out, p, end, 0x80, false)) < end) AppendUnicodeEscape(out, *p++);
}

void AppendAscii(std::string& out, std::u16string_view text) {
    CopyRun(out, text.data(), text.data() + text.size(), 0x80, false);
}

void AppendAsciiJson(std::string& out, std::u16string_view text) {
    const char16_t* p = text.data();
    const char16_t* const end = p + text.size();
    while ((p = CopyRun(out, p, end, 0x80, true)) < end) {
        const char16_t c = *p++;
        if (c < 0x80) {
            AppendJsonEscape(out, c);
        } else {
            AppendUnicodeEscape(out, c);
        }
    }
}

} // namespace velmora
