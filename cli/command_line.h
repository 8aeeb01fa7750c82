// The companion's arguments as a Windows user types and pastes them. The C
// runtime reads \" as a quotation mark that belongs to the argument, so a
// folder pasted from "Copy as path" with its trailing backslash, "D:\" or
// "D:\Alpha Folder\", runs on into the arguments after it. No Windows name
// holds a quotation mark, so an argument that came out holding one is read
// again from the command line, with that one case taken as the user meant
// it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The arguments of a Windows command line, the program's name (the first
// one) left out, split as the C runtime splits them (spaces and tabs
// between arguments; "..." around text that holds them; within quotes, ""
// for a quotation mark; 2n backslashes before a quotation mark for n of
// them, 2n+1 for n and a quotation mark in the argument) but for one case:
// within quotes, a quotation mark after an odd number of backslashes that
// stands before a space, a tab or the end of the line closes the quotes,
// and the backslash that would have made it part of the argument stays a
// backslash ("D:\" out.json is D:\ and out.json).
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

// True when one of the arguments holds a quotation mark, which no Windows
// name can.
bool HoldsQuotationMark(const std::vector<std::u16string>& args);

#ifdef _WIN32
// The program's arguments: argv as the C runtime gave them, or, when one of
// them holds a quotation mark, the command line split again as above.
std::vector<std::u16string> ArgumentsAsTyped(int argc, wchar_t** argv);
#endif

} // namespace velmora
