/*
 * Gathers pieces in order and remembers the first failure in stage_ and error_. Once stage_ is
 * set, Put and Flush refuse further work, and Finish abandons the file.
 */
#include "buffered_writer.h"

#include <algorithm>

namespace velmora {

bool BufferedWriter::Put(std::string_view piece) {
    if (stage_ != OutputStage::None) return false;
    const std::size_t n = piece.size();
    // Strictly less: with 4000 bytes held, a 96-byte piece flushes them and then starts the
    // emptied buffer.
    if (n < sizeof(buffer_) - used_) {
        std::copy(piece.begin(), piece.end(), buffer_ + used_);
        used_ += n;
        return true;
    }
    if (!Flush()) return false;
    if (n < sizeof(buffer_)) {
        std::copy(piece.begin(), piece.end(), buffer_);
        used_ = n;
        return true;
    }
    return Check(file_.Write(piece.data(), n, error_));
}

bool BufferedWriter::Flush() {
    if (stage_ != OutputStage::None) return false;
    if (used_ == 0) return true;
    const std::size_t n = used_;
    // Emptied before the write, so bytes of a failed write are not kept for another try.
    used_ = 0;
    return Check(file_.Write(buffer_, n, error_));
}

bool BufferedWriter::Check(bool written) {
    if (!written) stage_ = OutputStage::Write;
    return written;
}

void BufferedWriter::Fail(const OutputFailure& failure) {
    if (stage_ != OutputStage::None) return;
    stage_ = failure.stage;
    error_ = failure.error;
}

OutputFailure BufferedWriter::Finish() {
    // The result can be ignored because stage_ holds a failure from this flush or an earlier one.
    Flush();
    if (stage_ != OutputStage::None) {
        file_.Abandon();
        return OutputFailure{stage_, error_};
    }
    SystemError closeError = 0;
    if (file_.Close(closeError)) return OutputFailure{};
    OutputFailure failure{OutputStage::Close, closeError};
    file_.Explain(failure);
    stage_ = failure.stage;
    error_ = closeError;
    return failure;
}

} // namespace velmora
