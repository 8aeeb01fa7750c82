/*
 * Rewrites a full Windows path by its leading characters alone, without asking the system.
 */
#include "paths.h"

namespace velmora {

std::u16string ExtendedLengthPath(std::u16string_view fullPath) {
    // Must come first: a verbatim path also starts with two backslashes and would pass for a
    // network path.
    if (HasVerbatimPrefix(fullPath)) return std::u16string(fullPath);
    std::u16string out;
    if (fullPath.size() >= 2 && fullPath[0] == u'\\' && fullPath[1] == u'\\') {
        // Eight units replace two, so 6 more: \\srv\a (7) becomes \\?\UNC\srv\a (13).
        out.reserve(fullPath.size() + 6);
        out.append(u"\\\\?\\UNC\\");
        out.append(fullPath.substr(2));
    } else {
        out.reserve(fullPath.size() + 4);
        out.append(u"\\\\?\\");
        out.append(fullPath);
    }
    return out;
}

} // namespace velmora
