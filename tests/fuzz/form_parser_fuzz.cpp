// The multipart form parser, fed a body whole and fed it again in pieces of the sizes the input
// chooses: a body cut anywhere (a delimiter split across two reads, a CR at a piece's end) must
// be read exactly as the whole one is.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "service/form_parser.h"

namespace {

struct Parse {
  std::vector<std::string> heads;  // name, filename and content type of each part
  std::vector<std::string> contents;
  bool ok = true;
  bool complete = false;
  std::string error;
};

Parse parse(const std::string& boundary, const std::string& body,
            const std::vector<std::size_t>& cuts) {
  Parse out;
  kel::service::FormParser parser(
      boundary,
      [&](const kel::service::FormPart& part) {
        out.heads.push_back(part.name + '\0' + part.filename + '\0' + part.contentType);
        out.contents.emplace_back();
        return true;
      },
      [&](const char* data, std::size_t length) {
        if (out.contents.empty()) std::abort();  // content before any part's head
        out.contents.back().append(data, length);
        return true;
      });
  std::size_t at = 0;
  for (std::size_t i = 0; out.ok && at < body.size(); ++i) {
    const std::size_t piece =
        i < cuts.size() ? std::min(cuts[i], body.size() - at) : body.size() - at;
    out.ok = parser.feed(body.data() + at, piece);
    at += piece;
  }
  out.complete = parser.complete();
  out.error = parser.error();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The boundary as a Content-Type line brings it, quoted or not.
  const std::string contentType = input.ConsumeRandomLengthString(120);
  const auto boundary = kel::service::headerParameter(contentType, "boundary");
  std::vector<std::size_t> cuts(input.ConsumeIntegralInRange<std::size_t>(0, 16));
  for (auto& cut : cuts) cut = input.ConsumeIntegralInRange<std::size_t>(1, 64);
  const std::string body = input.ConsumeRemainingBytesAsString();
  if (!boundary) return 0;

  const Parse whole = parse(*boundary, body, {});
  const Parse pieces = parse(*boundary, body, cuts);
  // A refused body is refused alike, for the same reason; what a caller took of it before the
  // refusal is thrown away, so only a body taken must have been cut into the same parts.
  if (whole.ok != pieces.ok || whole.error != pieces.error || whole.complete != pieces.complete) {
    std::abort();
  }
  if (whole.ok && (whole.heads != pieces.heads || whole.contents != pieces.contents)) std::abort();
  return 0;
}
