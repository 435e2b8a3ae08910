// What both HTTP backends read off an answer's head themselves: whether it is within bounds, how
// its body is framed, and whether its body length can be known. HTTP/1.1 makes a message
// unrecoverable when its Content-Length cannot be read or when two of them differ; such an answer
// is no usable answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::platform {

// The largest head line, and the largest head, an answer may have (each line counted with its
// line end); a larger one is no usable answer. libcurl holds answers to the same sizes.
inline constexpr std::size_t kMaxHeadLine = 100 * 1024;
inline constexpr std::size_t kMaxHead = 300 * 1024;

// True when text begins with prefix, ASCII letters compared without their case (field names).
bool startsWithNoCase(std::string_view text, std::string_view prefix);

// True when the value of a Transfer-Encoding field (what follows the colon) names the chunked
// coding alone: the only transfer coding the clients take apart.
bool isChunkedAlone(std::string_view value);

// The value of one Content-Length field (what follows the colon, spaces and line end allowed):
// digits, or a list of equal values separated by commas. None when it cannot be read or does
// not fit 63 bits.
std::optional<std::uint64_t> parseContentLength(std::string_view value);

// The Content-Length lines of one head, seen one by one.
class ContentLengthCheck {
 public:
  // Takes the value of one more Content-Length line. False once the head's length cannot be
  // known: this value is unreadable or differs from an earlier one.
  bool add(std::string_view value) {
    const std::optional<std::uint64_t> length = parseContentLength(value);
    if (!length || (length_ && *length_ != *length)) {
      malformed_ = true;
    } else {
      length_ = length;
    }
    return !malformed_;
  }
  bool malformed() const { return malformed_; }
  void reset() { *this = {}; }

 private:
  std::optional<std::uint64_t> length_;
  bool malformed_ = false;
};

}  // namespace kel::platform
