// The window program's export: the document built whole in DocumentText,
// escaped into EscapedText, then written.
#include "buffered_writer.h"
#include "export.h"
#include "member_text.h"

#include <algorithm>
#include <new>

namespace velmora {

std::u16string DocumentText;
std::u16string EscapedText;
OutputFailure LastOutputFailure;

namespace {

// Running out of memory anywhere in an export ends it here: the texts give
// their memory back so that the program can go on, and no file is touched.
int OutOfMemory() {
    std::u16string().swap(DocumentText);
    std::u16string().swap(EscapedText);
    LastOutputFailure = OutputFailure{OutputStage::Memory, 0};
    return 0;
}

// Creates the file and writes the three lines, the second given as bytes.
int WriteLines(std::u16string_view outputPath, OutputFileOpener open, std::string_view secondLine) {
    SystemError error = 0;
    const std::unique_ptr<OutputFile> file = open(outputPath, error);
    if (!file) {
        LastOutputFailure = OutputFailure{OutputStage::Create, error};
        return 0;
    }
    LastOutputFailure =
        WriteDocumentLines(*file, [&](BufferedWriter& w) { return w.Put(secondLine); });
    return LastOutputFailure.stage == OutputStage::None ? 1 : 0;
}

// EscapedText and the closing brace as the bytes of the second line, one
// piece. Made before the file is touched, so that running out of memory
// leaves an existing file as it was.
std::string SecondLine() {
    std::string line;
    line.reserve(EscapedText.size() + 1);
    AppendAscii(line, EscapedText);
    line.push_back(kRootClosing);
    return line;
}

} // namespace

void EscapeNonAscii() {
    EscapedText.clear();
    // The exact size is known after a cheap count, so the escaped copy never
    // holds spare capacity next to the document it was made from.
    const auto above127 = std::count_if(DocumentText.begin(), DocumentText.end(),
                                        [](char16_t c) { return c >= 0x80; });
    EscapedText.reserve(DocumentText.size() + 5 * static_cast<std::size_t>(above127));
    AppendEscapedNonAscii(EscapedText, DocumentText);
}

int WriteJsonFile(std::u16string_view outputPath, OutputFileOpener open) {
    try {
        LastOutputFailure = OutputFailure{};
        return WriteLines(outputPath, open, SecondLine());
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }
}

int WriteJsonFile(std::u16string_view outputPath) {
    return WriteJsonFile(outputPath, &OpenSystemOutputFile);
}

namespace {

// The export on the given listing, or on the system's when there is none.
int Export(std::u16string_view folderPath, std::u16string_view outputPath, FolderListing* given,
           OutputFileOpener open) {
    try {
        LastOutputFailure = OutputFailure{};
        std::unique_ptr<FolderListing> system;
        FolderListing& listing = given != nullptr ? *given : *(system = MakeSystemFolderListing());
        DocumentText.clear();
        AppendRootKey(DocumentText, folderPath);
        {
            WalkBracket walk(listing);
            ScanFolder(listing, folderPath, 0);
        }
        EscapeNonAscii();
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }
    return WriteJsonFile(outputPath, open);
}

} // namespace

int ExportFolderTree(std::u16string_view folderPath, std::u16string_view outputPath,
                     FolderListing& listing, OutputFileOpener open) {
    return Export(folderPath, outputPath, &listing, open);
}

int ExportFolderTree(std::u16string_view folderPath, std::u16string_view outputPath) {
    return Export(folderPath, outputPath, nullptr, &OpenSystemOutputFile);
}

} // namespace velmora
