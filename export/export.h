// The folder tree export: walk a folder, build the JSON document in memory,
// escape it to plain ASCII and write it as three CR LF lines.
#pragma once

#include "folder_listing.h"
#include "output_file.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// The JSON body of the current export: the root key, then the members.
// It never holds the right brace that closes the root object.
extern std::u16string DocumentText;
// DocumentText with every code unit above 127 written as \uXXXX.
extern std::u16string EscapedText;

// Why the last WriteJsonFile failed.
enum class OutputStage { None, Create, Write, Close, Memory };
struct OutputFailure {
    OutputStage stage = OutputStage::None;
    SystemError error = 0;
};
extern OutputFailure LastOutputFailure;

// Appends text as the body of a JSON string: quotation mark and backslash
// get a backslash, code units below 32 become \u00XX; all others unchanged.
void AppendJsonStringBody(std::u16string& out, std::u16string_view text);

// Quotation mark, the escaped folder path, quotation mark, colon, space, brace.
void AppendRootKey(std::u16string& out, std::u16string_view folderPath);
std::u16string RootKey(std::u16string_view folderPath);

// Appends one member per subfolder of folderPath, recursively, to
// DocumentText, which must end with a left brace. Listings use slots
// depth, depth + 1, ...
void ScanFolder(FolderListing& listing, std::u16string_view folderPath, std::size_t depth);
void ScanFolder(std::u16string_view folderPath, std::size_t depth);
// The same walk appending to text instead, which must end with a left brace
// (used to walk several subtrees at once, each into a text of its own).
void AppendFolderMembers(std::u16string& text, FolderListing& listing,
                         std::u16string_view folderPath, std::size_t depth);

// Fills EscapedText from DocumentText.
void EscapeNonAscii();
// Appends the escape pass of text to out (the work of EscapeNonAscii).
void AppendEscapedNonAscii(std::u16string& out, std::u16string_view text);

// Appends text as UTF-8 (a lone surrogate becomes U+FFFD, as the system
// conversion does). Used for the second line of the output file.
void AppendUtf8(std::string& out, std::u16string_view text);

// Writes EscapedText as the three lines of the output file. Nonzero when the
// file was created and every byte written and closed.
int WriteJsonFile(std::u16string_view outputPath);
int WriteJsonFile(std::u16string_view outputPath, OutputFileOpener open);

// The escape pass written as bytes: what AppendUtf8 makes of the escape pass.
void AppendEscapedUtf8(std::string& out, std::u16string_view text);
// The file of EscapeNonAscii and WriteJsonFile, made from DocumentText
// directly; DocumentText and EscapedText are empty afterwards.
int WriteJsonFileFromDocument(std::u16string_view outputPath, OutputFileOpener open);

// The whole export. Nonzero when the output file was written; zero when it
// could not be created or written, or memory ran out (the file is then not
// touched).
int ExportFolderTree(std::u16string_view folderPath, std::u16string_view outputPath);

// Whether DocumentText and EscapedText hold the export's texts afterwards.
// A caller that never reads them (the companion) has the document escaped
// straight into the bytes of the file and let go before the file is
// written: the same file, with a third of the memory.
enum class KeepDocument { Yes, No };
int ExportFolderTree(std::u16string_view folderPath, std::u16string_view outputPath,
                     FolderListing& listing, OutputFileOpener open,
                     KeepDocument keep = KeepDocument::Yes);

} // namespace velmora
