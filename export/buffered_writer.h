// The one way bytes reach an output file: through a 4096-byte buffer. A
// piece shorter than the buffer's free space is collected in it; otherwise
// the buffer is written out first, after which a piece shorter than 4096
// bytes is collected in the emptied buffer and a piece of 4096 bytes or
// more (the second line of any sizeable tree) goes to the file in a single
// write of its own. After a failed write nothing more is written, and the
// file is abandoned, not closed.
#pragma once

#include "output_file.h"

#include <cstddef>
#include <string_view>

namespace velmora {

class BufferedWriter {
public:
    explicit BufferedWriter(OutputFile& file) : file_(file) {}
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;

    // False once a write has failed.
    bool Put(std::string_view piece);
    // The document cannot be whole (text it needed was lost): nothing more
    // is written, and Finish abandons the file.
    void Fail(const OutputFailure& failure);
    // Writes what is collected and closes the file; after a failed write,
    // or Fail, abandons it instead, so that an unfinished document never
    // takes OUTPUT's place. The first failure, if there was one.
    OutputFailure Finish();

private:
    bool Flush();
    // Notes a failed write; passes `written` on.
    bool Check(bool written);

    OutputFile& file_;
    // One page: the small pieces (braces, line ends) go out in one write.
    char buffer_[4096];
    std::size_t used_ = 0;
    OutputStage stage_ = OutputStage::None;
    SystemError error_ = 0;
};

} // namespace velmora
