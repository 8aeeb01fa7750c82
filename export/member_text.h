// The one definition of the document, shared by the walks: its three
// lines, and the second line within them: the root key, then one member per
// subfolder (the key, space, colon, space and the object of the folder's own
// subfolders), members separated by single commas, and the brace that closes
// the root object. A walk appends each member with a comma after it and
// takes the comma after the last one away when it leaves its folder.
#pragma once

#include "buffered_writer.h"
#include "byte_names.h"
#include "escape.h"

#include <string>
#include <string_view>

namespace velmora {

// The three lines of the document, each ending in CR LF: a left brace; the
// second line, in pieces (the right brace that closes the root object among
// them); a right brace. The first line and the end are written apart, for a
// second line that comes while the tree is walked.
inline constexpr std::string_view kDocumentNewline = "\r\n";
inline bool OpenDocumentLines(BufferedWriter& writer) {
    return writer.Put("{") && writer.Put(kDocumentNewline);
}
inline bool CloseDocumentLines(BufferedWriter& writer) {
    return writer.Put(kDocumentNewline) && writer.Put("}") && writer.Put(kDocumentNewline);
}
template <typename SecondLine>
OutputFailure WriteDocumentLines(OutputFile& file, SecondLine second) {
    BufferedWriter writer(file);
    OpenDocumentLines(writer) && second(writer) && CloseDocumentLines(writer);
    return writer.Finish();
}

// The root key: the folder path as a JSON string, a colon, a space and the
// brace of its object (no space before the colon, unlike a member's key).
// UTF-16 text takes the path as a JSON string body (the escape pass follows
// later); bytes take it as it stands in the written document.
inline void AppendRootKey(std::u16string& text, std::u16string_view folderPath) {
    text.push_back(u'"');
    AppendJsonStringBody(text, folderPath);
    text.append(u"\": {");
}
inline void AppendRootKey(std::string& text, std::u16string_view folderPath) {
    text.push_back('"');
    AppendAsciiJson(text, folderPath);
    text.append("\": {");
}
inline std::u16string RootKey(std::u16string_view folderPath) {
    std::u16string key;
    AppendRootKey(key, folderPath);
    return key;
}

// Closes the root object: the end of the second line.
inline constexpr char kRootClosing = '}';

// Stands between one member and the next.
inline constexpr char kMemberSeparator = ',';

// The opening of a member, up to the brace of its object, as the root key
// takes its path.
inline void AppendMemberOpening(std::u16string& text, std::u16string_view name) {
    text.push_back(u'"');
    AppendJsonStringBody(text, name);
    text.append(u"\" : {");
}
template <typename Name> void AppendMemberOpening(std::string& text, Name name) {
    text.push_back('"');
    AppendAsciiJson(text, name);
    text.append("\" : {");
}

// A member whose object is done (or has nothing in it): its brace and the
// separator that follows every member.
template <typename Text> void AppendMemberClosing(Text& text) {
    text.push_back('}');
    text.push_back(kMemberSeparator);
}

// At the end of a folder's members: the last has no separator after it.
template <typename Text> void DropTrailingComma(Text& text) {
    if (!text.empty() && text.back() == kMemberSeparator) text.pop_back();
}

// Leaves a folder whose members are all written: the last loses its
// separator, and the folder's own member in its parent's object ends (the
// root's object is closed by kRootClosing instead).
template <typename Text> void LeaveFolder(Text& text, bool hasParent) {
    DropTrailingComma(text);
    if (hasParent) AppendMemberClosing(text);
}

} // namespace velmora
