#include "buffered_writer.h"

#include <algorithm>

namespace velmora {

bool BufferedWriter::Put(std::string_view piece) {
    if (stage_ != OutputStage::None) return false;
    const std::size_t n = piece.size();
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
    used_ = 0;
    return Check(file_.Write(buffer_, n, error_));
}

bool BufferedWriter::Check(bool written) {
    if (!written) stage_ = OutputStage::Write;
    return written;
}

OutputFailure BufferedWriter::Finish() {
    Flush();
    SystemError closeError = 0;
    const bool closed = file_.Close(closeError);
    if (stage_ == OutputStage::None && !closed) {
        stage_ = OutputStage::Close;
        error_ = closeError;
    }
    return OutputFailure{stage_, error_};
}

bool HeldBytes::Append(const char* data, std::size_t n, SystemError& error) {
    if (!scratch_) {
        scratch_ = OpenScratchFile(near_, error);
        if (!scratch_) return false;
    }
    std::uint64_t at = 0;
    if (!scratch_->Append(data, n, at, error)) return false;
    size_ += n;
    return true;
}

} // namespace velmora
