// Folder paths as users give them, before a walk starts.
#pragma once

#include <string_view>

namespace velmora {

// The text without one pair of quotation marks around the whole of it, as
// Windows' "Copy as path" writes a path; any other text unchanged. A Windows
// name cannot hold a quotation mark, so such text never names a folder as it
// stands.
constexpr std::u16string_view WithoutEnclosingQuotes(std::u16string_view text) {
    if (text.size() >= 2 && text.front() == u'"' && text.back() == u'"')
        return text.substr(1, text.size() - 2);
    return text;
}

} // namespace velmora
