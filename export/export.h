// The window program's export: ScanFolder walks a folder through the
// slot-addressed listing into DocumentText, which is escaped to plain ASCII
// and written as three CR LF lines. (tree_export.h has the companion's.)
#pragma once

#include "escape.h"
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
extern OutputFailure LastOutputFailure;

// Appends one member per subfolder of folderPath, recursively, to
// DocumentText, which must end with a left brace. Listings use slots
// depth, depth + 1, ...
void ScanFolder(FolderListing& listing, std::u16string_view folderPath, std::size_t depth);

// Fills EscapedText from DocumentText.
void EscapeNonAscii();

// Writes EscapedText as the three lines of the output file. Nonzero when the
// file was created and every byte written and closed.
int WriteJsonFile(std::u16string_view outputPath);
int WriteJsonFile(std::u16string_view outputPath, OutputFileOpener open);

// The whole export. Nonzero when the output file was written; zero when it
// could not be created or written, or memory ran out (the file is then not
// touched).
int ExportFolderTree(std::u16string_view folderPath, std::u16string_view outputPath);
int ExportFolderTree(std::u16string_view folderPath, std::u16string_view outputPath,
                     FolderListing& listing, OutputFileOpener open);

} // namespace velmora
