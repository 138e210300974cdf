// TrickleSource: a byte source over a text that hands out at most a few bytes a read, so that every
// token, escape and line end of a reader under test crosses a refill boundary; it keeps, for each read,
// where in the text it began and how much room the reader offered. Used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.h"

namespace qm::testing_support {

class TrickleSource final : public json::ByteSource {
 public:
  explicit TrickleSource(std::string text = {}, std::size_t step = 7) : text_(std::move(text)), step_(step) {}
  struct Read {
    std::size_t at;    // the offset in the text of its first byte
    std::size_t room;  // the capacity the reader offered
  };

  // Replaces the text and starts reading it from the beginning.
  void str(std::string text) {
    text_ = std::move(text);
    at_ = 0;
    reads_.clear();
  }
  const std::vector<Read>& reads() const { return reads_; }

  std::size_t read_some(char* dst, std::size_t capacity) override {
    reads_.push_back({at_, capacity});
    const std::size_t n = std::min({capacity, step_, text_.size() - at_});
    text_.copy(dst, n, at_);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t at_ = 0;
  std::vector<Read> reads_;
};

}  // namespace qm::testing_support
