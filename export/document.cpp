#include "export.h"

#include <algorithm>
#include <new>

namespace velmora {

std::u16string DocumentText;
std::u16string EscapedText;
OutputFailure LastOutputFailure;

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool NeedsJsonEscape(char16_t c) { return c < 0x20 || c == u'"' || c == u'\\'; }

std::size_t CountAbove127(std::u16string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char16_t c) { return c >= 0x80; }));
}

// Backslash, u and four upper-case hex digits, as UTF-16 or as bytes.
template <typename Char> void AppendUnicodeEscape(std::basic_string<Char>& out, unsigned c) {
    const Char escape[6] = {Char('\\'),
                            Char('u'),
                            static_cast<Char>(kHexDigits[(c >> 12) & 0xF]),
                            static_cast<Char>(kHexDigits[(c >> 8) & 0xF]),
                            static_cast<Char>(kHexDigits[(c >> 4) & 0xF]),
                            static_cast<Char>(kHexDigits[c & 0xF])};
    out.append(escape, 6);
}

// Collects pieces in a 4096-byte buffer; a piece that does not fit in the
// free space flushes the buffer, and a piece of 4096 bytes or more then goes
// to the file in one call of its own.
class BufferedWriter {
public:
    explicit BufferedWriter(OutputFile& file) : file_(file) {}

    bool Put(const char* data, std::size_t n) {
        if (failed()) return false;
        if (n < sizeof(buffer_) - used_) {
            std::copy(data, data + n, buffer_ + used_);
            used_ += n;
            return true;
        }
        if (!Flush()) return false;
        if (n < sizeof(buffer_)) {
            std::copy(data, data + n, buffer_);
            used_ = n;
            return true;
        }
        return Fail(file_.Write(data, n, error_), OutputStage::Write);
    }

    bool Flush() {
        if (failed()) return false;
        if (used_ == 0) return true;
        const std::size_t n = used_;
        used_ = 0;
        return Fail(file_.Write(buffer_, n, error_), OutputStage::Write);
    }

    // Flushes and closes; the file is closed even after a failed write.
    OutputFailure Finish() {
        Flush();
        SystemError closeError = 0;
        const bool closed = file_.Close(closeError);
        if (!failed() && !closed) {
            stage_ = OutputStage::Close;
            error_ = closeError;
        }
        return OutputFailure{stage_, error_};
    }

private:
    bool failed() const { return stage_ != OutputStage::None; }
    bool Fail(bool ok, OutputStage stage) {
        if (!ok) stage_ = stage;
        return ok;
    }

    OutputFile& file_;
    char buffer_[4096];
    std::size_t used_ = 0;
    OutputStage stage_ = OutputStage::None;
    SystemError error_ = 0;
};

void ReleaseDocument() {
    std::u16string().swap(DocumentText);
    std::u16string().swap(EscapedText);
}

} // namespace

void AppendJsonStringBody(std::u16string& out, std::u16string_view text) {
    const char16_t* p = text.data();
    const char16_t* const end = p + text.size();
    while (p < end) {
        const char16_t* run = p;
        while (p < end && !NeedsJsonEscape(*p)) ++p;
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        const char16_t c = *p++;
        if (c == u'"' || c == u'\\') {
            out.push_back(u'\\');
            out.push_back(c);
        } else {
            AppendUnicodeEscape(out, c);
        }
    }
}

void AppendRootKey(std::u16string& out, std::u16string_view folderPath) {
    out.push_back(u'"');
    AppendJsonStringBody(out, folderPath);
    out.append(u"\": {");
}

std::u16string RootKey(std::u16string_view folderPath) {
    std::u16string key;
    AppendRootKey(key, folderPath);
    return key;
}

void AppendEscapedNonAscii(std::u16string& out, std::u16string_view text) {
    const char16_t* p = text.data();
    const char16_t* const end = p + text.size();
    while (p < end) {
        const char16_t* run = p;
        while (p < end && *p < 0x80) ++p;
        out.append(run, static_cast<std::size_t>(p - run));
        while (p < end && *p >= 0x80) AppendUnicodeEscape(out, *p++);
    }
}

void EscapeNonAscii() {
    EscapedText.clear();
    // The exact size is known after a cheap count, so the escaped copy never
    // holds spare capacity next to the document it was made from.
    EscapedText.reserve(DocumentText.size() + 5 * CountAbove127(DocumentText));
    AppendEscapedNonAscii(EscapedText, DocumentText);
}

namespace {

// Creates the file and writes the three lines, the second given as bytes.
int WriteLines(std::u16string_view outputPath, OutputFileOpener open, const std::string& secondLine) {
    SystemError error = 0;
    std::unique_ptr<OutputFile> file;
    try {
        file = open(outputPath, error);
    } catch (const std::bad_alloc&) {
        LastOutputFailure = OutputFailure{OutputStage::Memory, 0};
        return 0;
    }
    if (!file) {
        LastOutputFailure = OutputFailure{OutputStage::Create, error};
        return 0;
    }
    static constexpr char kNewline[] = "\r\n";
    BufferedWriter writer(*file);
    writer.Put("{", 1) && writer.Put(kNewline, 2) &&
        writer.Put(secondLine.data(), secondLine.size()) && writer.Put(kNewline, 2) &&
        writer.Put("}", 1) && writer.Put(kNewline, 2);
    LastOutputFailure = writer.Finish();
    return LastOutputFailure.stage == OutputStage::None ? 1 : 0;
}

} // namespace

void AppendEscapedUtf8(std::string& out, std::u16string_view text) {
    const char16_t* p = text.data();
    const char16_t* const end = p + text.size();
    while (p < end) {
        const char16_t* run = p;
        while (p < end && *p < 0x80) ++p;
        const std::size_t old = out.size();
        out.resize(old + static_cast<std::size_t>(p - run));
        char* dst = out.data() + old;
        for (const char16_t* c = run; c < p; ++c) *dst++ = static_cast<char>(*c);
        while (p < end && *p >= 0x80) AppendUnicodeEscape(out, *p++);
    }
}

int WriteJsonFile(std::u16string_view outputPath, OutputFileOpener open) {
    LastOutputFailure = OutputFailure{};
    // Everything that needs memory happens before the file is touched, so
    // running out of it leaves an existing file as it was.
    std::string secondLine;
    try {
        secondLine.reserve(EscapedText.size() + 1);
        AppendUtf8(secondLine, EscapedText);
        secondLine.push_back('}');
    } catch (const std::bad_alloc&) {
        LastOutputFailure = OutputFailure{OutputStage::Memory, 0};
        return 0;
    }
    return WriteLines(outputPath, open, secondLine);
}

int WriteJsonFileFromDocument(std::u16string_view outputPath, OutputFileOpener open) {
    LastOutputFailure = OutputFailure{};
    std::string secondLine;
    try {
        std::u16string().swap(EscapedText);
        secondLine.reserve(DocumentText.size() + 5 * CountAbove127(DocumentText) + 1);
        AppendEscapedUtf8(secondLine, DocumentText);
        secondLine.push_back('}');
    } catch (const std::bad_alloc&) {
        ReleaseDocument();
        LastOutputFailure = OutputFailure{OutputStage::Memory, 0};
        return 0;
    }
    std::u16string().swap(DocumentText);
    return WriteLines(outputPath, open, secondLine);
}

int WriteJsonFile(std::u16string_view outputPath) {
    return WriteJsonFile(outputPath, &OpenSystemOutputFile);
}

int ExportFolderTree(std::u16string_view folderPath, std::u16string_view outputPath,
                     FolderListing& listing, OutputFileOpener open, KeepDocument keep) {
    try {
        DocumentText.clear();
        AppendRootKey(DocumentText, folderPath);

        struct WalkScope {
            FolderListing& listing;
            explicit WalkScope(FolderListing& l) : listing(l) { listing.BeginWalk(); }
            ~WalkScope() { listing.EndWalk(); }
        };
        {
            WalkScope walk(listing);
            ScanFolder(listing, folderPath, 0);
        }
        if (keep == KeepDocument::Yes) EscapeNonAscii();
    } catch (const std::bad_alloc&) {
        // Give the memory back so that the program can go on.
        ReleaseDocument();
        LastOutputFailure = OutputFailure{OutputStage::Memory, 0};
        return 0;
    }
    return keep == KeepDocument::Yes ? WriteJsonFile(outputPath, open)
                                     : WriteJsonFileFromDocument(outputPath, open);
}

int ExportFolderTree(std::u16string_view folderPath, std::u16string_view outputPath) {
    std::unique_ptr<FolderListing> listing;
    try {
        listing = MakeSystemFolderListing();
    } catch (const std::bad_alloc&) {
        LastOutputFailure = OutputFailure{OutputStage::Memory, 0};
        return 0;
    }
    return ExportFolderTree(folderPath, outputPath, *listing, &OpenSystemOutputFile);
}

} // namespace velmora
