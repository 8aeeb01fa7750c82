#include "rules.h"

#include <algorithm>

namespace velmora::ui {

namespace {
constexpr char16_t kBackslash = u'\\';
constexpr char16_t kLineFeed = u'\n';
constexpr std::u16string_view kJsonExtension = u".json";
} // namespace

std::u16string MakeFolderPath(std::u16string_view fieldText) {
    std::u16string folderPath;
    if (fieldText.empty()) return folderPath;
    folderPath.reserve(fieldText.size() + 1);
    folderPath.assign(fieldText);
    if (folderPath.back() != kBackslash) folderPath.push_back(kBackslash);
    return folderPath;
}

void AsciiLowerCase(char16_t* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] >= u'A' && text[i] <= u'Z')
            text[i] = static_cast<char16_t>(text[i] - u'A' + u'a');
    }
}

bool NeedsJsonExtension(std::u16string_view path, LowerCaseFunction lowerCase) {
    const std::size_t length = std::min(path.size(), kJsonExtension.size());
    char16_t tail[kJsonExtension.size()] = {};
    std::copy(path.end() - static_cast<std::ptrdiff_t>(length), path.end(), tail);
    lowerCase(tail, length);
    return std::u16string_view(tail, length) != kJsonExtension;
}

std::u16string MakeOutputPath(std::u16string_view chosenPath, LowerCaseFunction lowerCase) {
    std::u16string outputPath;
    outputPath.reserve(chosenPath.size() + kJsonExtension.size());
    outputPath.assign(chosenPath);
    if (NeedsJsonExtension(chosenPath, lowerCase)) outputPath.append(kJsonExtension);
    return outputPath;
}

std::u16string MakeFilterList(std::u16string_view filter) {
    std::u16string list;
    list.reserve(filter.size() + 2);
    list.assign(filter);
    std::replace(list.begin(), list.end(), u'|', u'\0');
    // One NUL ends the last part and one the list, held in the text itself
    // rather than left to the string's own terminator.
    list.push_back(u'\0');
    list.push_back(u'\0');
    return list;
}

DefaultFileParts SplitDefaultFile(std::u16string_view defaultFile) {
    const std::size_t last = defaultFile.rfind(kBackslash);
    if (last == std::u16string_view::npos) return {std::u16string(), std::u16string(defaultFile)};
    // A backslash in the first position leaves the folder empty: "\" alone
    // names no folder to start in.
    return {std::u16string(defaultFile.substr(0, last)),
            std::u16string(defaultFile.substr(last + 1))};
}

std::u16string SaveDialogFolder(std::u16string_view defaultFile) {
    const std::size_t last = defaultFile.rfind(kBackslash);
    if (last == std::u16string_view::npos) return {};
    const std::u16string_view folder = defaultFile.substr(0, last + 1);
    if (folder == u"\\" || folder == u"/\\") return std::u16string(1, kBackslash);
    std::u16string out;
    out.reserve(folder.size());
    for (char16_t c : folder) {
        if (c == u'/') c = kBackslash;
        if (c == kBackslash && out.size() > 2 && out.back() == kBackslash) continue;
        out.push_back(c);
    }
    return out;
}

void AppendDroppedPath(std::u16string& out, std::u16string_view path, bool first) {
    if (!first) out.push_back(kLineFeed);
    out.append(path);
}

std::u16string_view FirstField(std::u16string_view text) {
    return text.substr(0, text.find(kLineFeed));
}

int NextTabIndex(int count, int current, bool backwards, UsablePredicate usable,
                 const void* context) {
    if (count <= 0) return -1;
    // With nothing focused, Tab starts at the first and Shift+Tab at the last.
    int index = current;
    if (index < 0 || index >= count) index = backwards ? 0 : count - 1;
    for (int step = 0; step < count; ++step) {
        index = backwards ? (index + count - 1) % count : (index + 1) % count;
        if (usable(context, index)) return index;
    }
    return -1;
}

int CentredPosition(int windowSize, int screenSize) {
    // The numerator is never negative, so the division rounds down.
    return (screenSize - std::min(windowSize, screenSize)) / 2;
}

} // namespace velmora::ui
