// JSON text whose strings are repaired on the way to a decoder: servers send
// names with a stray byte of another encoding, or half a surrogate pair, and
// one such string must not cost the whole document.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace util {

// Hands out the bytes of `json` with, inside strings only, each maximal
// invalid UTF-8 subpart (see invalidUtf8Length) made one U+FFFD, and each
// \uXXXX escape of a surrogate that is not half of a valid pair made \ufffd.
// Everything else, bytes outside strings included, passes unchanged, so a
// decoder still rejects what is not JSON. Nothing is copied: the text is
// produced as it is read, through one forward pass of begin() to end().
class RepairedJsonText {
 public:
  explicit RepairedJsonText(std::string_view json) : in_(json) { refill(); }
  RepairedJsonText(const RepairedJsonText&) = delete;
  RepairedJsonText& operator=(const RepairedJsonText&) = delete;

  // A single-pass input iterator; every copy reads the one shared position.
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    iterator() = default;
    char operator*() const { return text_->current(); }
    iterator& operator++() {
      text_->advance();
      return *this;
    }
    void operator++(int) { text_->advance(); }
    bool operator==(const iterator& other) const { return atEnd() == other.atEnd(); }

   private:
    friend class RepairedJsonText;
    explicit iterator(RepairedJsonText* text) : text_(text) {}
    bool atEnd() const { return text_ == nullptr || text_->done(); }
    RepairedJsonText* text_ = nullptr;
  };

  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  bool done() const { return at_ == span_.size(); }
  char current() const { return span_[at_]; }
  void advance() {
    if (++at_ == span_.size()) refill();
  }
  // Makes `span_` the next piece of output: a run of the input that passes
  // as it is, or a repaired sequence.
  void refill();

  std::string_view in_;
  size_t pos_ = 0;  // where the next piece starts in `in_`
  bool inString_ = false;
  std::string_view span_;
  size_t at_ = 0;
};

}  // namespace util
