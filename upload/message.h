// The one request the upload sends: a multipart form with the WAV file (field "file") and the
// API key (field "apikey"), its boundary made from the local time, and its header block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kel.h"
#include "platform/clock.h"
#include "upload/endpoint.h"

namespace kel::upload {

inline constexpr KelChar kUploadVerb[] = u"POST";
inline constexpr KelChar kUploadObjectPath[] = u"/1/api/async/recognizespeech/v1";
inline constexpr const KelChar* kUploadAcceptTypes[] = {u"*/*", u"application/json",
                                                        u"text/javascript", nullptr};

// Capacities of the composition buffers, terminator included.
inline constexpr std::size_t kTokenCapacity = 100;
inline constexpr std::size_t kPrefixCapacity = 1000;
inline constexpr std::size_t kSuffixCapacity = 1000;
inline constexpr std::size_t kHeaderCapacity = 2000;
// The suffix's fixed text takes 109 of its 999 bytes: the key may take the rest.
inline constexpr std::size_t kMaxApiKeyBytes = 890;

// Wide text composed in a fixed buffer. Appending past the capacity marks the text as
// overflowed instead of cutting it silently.
template <std::size_t Capacity>
class WideText {
 public:
  WideText& append(std::u16string_view text) {
    if (text.size() > Capacity - 1 - length_) {
      overflowed_ = true;
      return *this;
    }
    for (KelChar unit : text) text_[length_++] = unit;
    text_[length_] = 0;
    return *this;
  }
  WideText& append(const KelChar* text) { return append(std::u16string_view(text)); }
  // Appends value in decimal, padded with zeros to at least width digits.
  WideText& appendDecimal(std::uint64_t value, std::size_t width = 1) {
    KelChar digits[20];
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<KelChar>(u'0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count < width && count < sizeof digits / sizeof digits[0]) digits[count++] = u'0';
    KelChar ordered[20];
    for (std::size_t i = 0; i < count; ++i) ordered[i] = digits[count - 1 - i];
    return append(std::u16string_view(ordered, count));
  }

  const KelChar* c_str() const { return text_; }
  std::u16string_view view() const { return {text_, length_}; }
  std::size_t length() const { return length_; }
  bool overflowed() const { return overflowed_; }

 private:
  KelChar text_[Capacity] = {};
  std::size_t length_ = 0;
  bool overflowed_ = false;
};

using BoundaryToken = WideText<kTokenCapacity>;

// The message of one upload, composed afresh for every call.
struct UploadMessage {
  BoundaryToken token;
  WideText<kPrefixCapacity> prefix;
  WideText<kSuffixCapacity> suffix;
  char narrowPrefix[kPrefixCapacity] = {};
  std::size_t narrowPrefixLength = 0;
  char narrowSuffix[kSuffixCapacity] = {};
  std::size_t narrowSuffixLength = 0;
  std::uint64_t bodyLength = 0;
  WideText<kHeaderCapacity> headers;
};

// The 19-digit token: year, month, day of week, day, hour, minute, second, millisecond.
void formatBoundary(const platform::LocalTime& time, BoundaryToken& token);

// Composes the body's prefix and suffix around message.token and converts both to narrow text.
// False when the key cannot be sent: null, not valid UTF-16, or over kMaxApiKeyBytes as narrow
// text.
bool composeBody(const KelChar* apiKey, UploadMessage& message);

// Sets the body length for a WAV file of waveSize bytes and composes the header block. False
// when the block does not fit its buffer (host names far too long).
bool composeHeaders(const Endpoint& endpoint, std::uint64_t waveSize, UploadMessage& message);

}  // namespace kel::upload
