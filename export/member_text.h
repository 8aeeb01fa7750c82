// The one definition of a member of the document, shared by the walks: the
// key, space, colon, space and the object of the folder's own subfolders,
// members separated by single commas. A walk appends each member with a
// comma after it and takes the comma after the last one away when its
// folder is done.
#pragma once

#include "byte_names.h"
#include "escape.h"

#include <string>
#include <string_view>

namespace velmora {

// The opening of a member, up to the brace of its object. UTF-16 text takes
// the name as a JSON string body (the escape pass follows later); bytes take
// it as it stands in the written document.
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
// comma that follows every member.
template <typename Text> void AppendMemberClosing(Text& text) {
    text.push_back('}');
    text.push_back(',');
}

// At the end of a folder: its last member has no comma after it.
template <typename Text> void DropTrailingComma(Text& text) {
    if (!text.empty() && text.back() == ',') text.pop_back();
}

} // namespace velmora
