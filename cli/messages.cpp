#include "messages.h"

#include "byte_names.h"

namespace velmora {

namespace {

constexpr std::string_view kSaid = "velmora-export: ";

std::string Line(std::string_view text) {
    std::string line(kSaid);
    line += text;
    line.push_back('\n');
    return line;
}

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

#ifndef _WIN32
std::string MessageText(NameView name) { return std::string(name); }
#endif

std::string UsageErrorText(std::string_view why) {
    std::string text = Line(why);
    text += kUsage;
    return text;
}

std::string NotShownText(std::string_view reason) {
    return Line("cannot write standard output: " + std::string(reason));
}

std::string NotAFolderText(std::u16string_view folder, std::string_view reason) {
    return Line("cannot export '" + MessageText(folder) + "': " + std::string(reason));
}

std::string TooFewFilesText(const TreeExportResult& result) {
    const std::string needed = std::to_string(result.openFilesNeeded);
    return Line("too few open files: the limit is " + std::to_string(result.openFileLimit) +
                ", and a walk needs at least " + needed + " (ulimit -n " + needed + ")");
}

std::string NotWrittenText(std::u16string_view output, const OutputFailure& failure) {
    const char* what = "cannot write";
    std::string reason;
    switch (failure.stage) {
    case OutputStage::Create:
        what = "cannot create";
        reason = SystemErrorText(failure.error);
        break;
    case OutputStage::Memory:
        reason = "out of memory";
        break;
    case OutputStage::Close:
        what = "cannot finish";
        reason = SystemErrorText(failure.error);
        break;
    case OutputStage::Scratch:
        reason = "cannot read back its scratch file in '" + MessageText(failure.scratchFolder) +
                 "': " + SystemErrorText(failure.error);
        break;
    default:
        reason = SystemErrorText(failure.error);
        break;
    }
    std::string name = "standard output";
    if (output != u"-") {
        name.assign(1, '\'');
        name += MessageText(output);
        name.push_back('\'');
    }
    return "Error write file!\n" + Line(what + (" " + name) + ": " + reason);
}

std::string UnlistedText(const TreeExportResult& result) {
    std::string text;
    for (const UnlistedFolder& f : result.unlisted)
        text += Line("cannot list '" + MessageText(f.path) + "': " + SystemErrorText(f.error));
    if (result.unlistedCount > result.unlisted.size())
        text += Line(std::to_string(result.unlistedCount - result.unlisted.size()) +
                     " more folders could not be listed");
    text += Line("written, but " + std::to_string(result.unlistedCount) + " folder" +
                 (result.unlistedCount == 1 ? "" : "s") + " could not be listed");
    return text;
}

} // namespace velmora
