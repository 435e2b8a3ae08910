#include "service/form_parser.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace kel::service {
namespace {

constexpr std::size_t kMaxHeadBytes = 8192;
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
// The most the state machine is handed at once outside a part's content: much more than a
// delimiter, little to copy.
constexpr std::size_t kStepBytes = 1024;

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Goes from semicolon to semicolon, reading one key and value at a time; the first match wins. In
// form-data; name="a;b" the value is a;b, since a quoted value runs to the next quote mark; a
// backslash has no special meaning. An unclosed quote, or no equals sign left, gives nothing.
std::optional<std::string> headerParameter(std::string_view value, std::string_view name) {
  auto skipBlanks = [&](std::size_t at) {
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    return at;
  };
  std::size_t at = value.find(';');
  while (at != std::string_view::npos) {
    const std::size_t keyStart = skipBlanks(at + 1);
    const std::size_t equals = value.find('=', keyStart);
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string key = lowered(trimmed(value.substr(keyStart, equals - keyStart)));
    const std::size_t valueStart = skipBlanks(equals + 1);
    std::string text;
    if (valueStart < value.size() && value[valueStart] == '"') {
      const std::size_t close = value.find('"', valueStart + 1);
      if (close == std::string_view::npos) return std::nullopt;
      text = std::string(value.substr(valueStart + 1, close - valueStart - 1));
      // The search resumes past the closing quote, so a semicolon inside the quotes does not begin
      // a parameter.
      at = value.find(';', close + 1);
    } else {
      at = value.find(';', valueStart);
      text = std::string(trimmed(value.substr(
          valueStart, at == std::string_view::npos ? std::string_view::npos : at - valueStart)));
    }
    if (key == lowered(name)) return text;
  }
  return std::nullopt;
}

FormParser::FormParser(std::string boundary, PartStart onPart, PartContent onContent,
                       PartEnd onPartEnd)
    : delimiter_("\r\n--" + boundary),
      onPart_(std::move(onPart)),
      onContent_(std::move(onContent)),
      onPartEnd_(std::move(onPartEnd)) {}

// Callers return its false directly. An empty error marks a stop by a callback, which tells it
// apart from a malformed body.
bool FormParser::fail(std::string error) {
  state_ = State::Failed;
  error_ = std::move(error);
  return false;
}

// A part's content is handed on from the caller's bytes where they lie; only what the state
// machine must see whole (a part's head, a preamble's tail, the few bytes around a piece's edge
// that may begin a delimiter) is copied into pending_, a little at a time.
bool FormParser::feed(const char* data, std::size_t length) {
  if (state_ == State::Failed) return false;
  std::string_view rest(data, length);
  while (!rest.empty() && state_ != State::Failed && state_ != State::Epilogue) {
    if (state_ == State::Content && pending_.empty()) {
      if (!takeContent(rest)) return false;
      if (state_ == State::Content) {
        pending_.assign(rest);
        rest = {};
      }
      continue;
    }
    // Within a content, enough to tell whether the tail kept begins a delimiter.
    const std::size_t taken =
        std::min(rest.size(), state_ == State::Content ? delimiter_.size() - 1 : kStepBytes);
    pending_.append(rest.data(), taken);
    rest.remove_prefix(taken);
    for (;;) {
      const std::size_t before = pending_.size();
      const State was = state_;
      if (!step()) return false;
      if (state_ == State::Failed || state_ == State::Epilogue) break;
      if (pending_.size() == before && state_ == was) break;  // needs more bytes
    }
    // What is left of pending_ is its tail; when all of it came from these bytes, the content
    // goes on from where they lie.
    if (state_ == State::Content && pending_.size() <= taken) {
      rest = std::string_view(rest.data() - pending_.size(), rest.size() + pending_.size());
      pending_.clear();
    }
  }
  if (state_ == State::Epilogue) pending_.clear();
  return state_ != State::Failed;
}

// Hands on the content in text up to the delimiter that ends it, and leaves text with what
// follows; or, without one, all of it but a tail that may begin one, and leaves text with that.
bool FormParser::takeContent(std::string_view& text) {
  // The C library's search skips ahead by what it has seen; find() stops at every CR.
  const auto* at = static_cast<const char*>(
      ::memmem(text.data(), text.size(), delimiter_.data(), delimiter_.size()));
  if (at) {
    const auto end = static_cast<std::size_t>(at - text.data());
    if (end > 0 && !onContent_(text.data(), end)) return fail({});
    text.remove_prefix(end + delimiter_.size());
    state_ = State::AfterDelimiter;
    if (onPartEnd_ && !onPartEnd_()) return fail({});
    return true;
  }
  const std::size_t keep = std::min(text.size(), delimiter_.size() - 1);
  const std::size_t ready = text.size() - keep;
  if (ready > 0 && !onContent_(text.data(), ready)) return fail({});
  text.remove_prefix(ready);
  return true;
}

bool FormParser::step() {
  switch (state_) {
    case State::Opening: {
      // The first delimiter opens the body, or follows a preamble and its CR LF (RFC 2046
      // 5.1.1); the preamble is skipped, keeping only what may be the start of a delimiter.
      if (atStart_) {
        const std::string_view opening = std::string_view(delimiter_).substr(kCrLf.size());
        const std::size_t have = std::min(pending_.size(), opening.size());
        if (std::string_view(pending_).substr(0, have) == opening.substr(0, have)) {
          if (have < opening.size()) return true;
          pending_.erase(0, opening.size());
          state_ = State::AfterDelimiter;
          return true;
        }
        atStart_ = false;
      }
      const std::size_t end = pending_.find(delimiter_);
      if (end != std::string::npos) {
        pending_.erase(0, end + delimiter_.size());
        state_ = State::AfterDelimiter;
        return true;
      }
      const std::size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
      pending_.erase(0, pending_.size() - keep);
      return true;
    }
    case State::AfterDelimiter: {
      if (pending_.size() < 2) return true;
      if (pending_.compare(0, 2, "--") == 0) {
        state_ = State::Epilogue;
        return true;
      }
      if (pending_.compare(0, 2, kCrLf) != 0) return fail("a boundary line has trailing text");
      pending_.erase(0, 2);
      state_ = State::Head;
      return true;
    }
    case State::Head: {
      const std::size_t end = pending_.find(kHeadEnd);
      if (end == std::string::npos) {
        if (pending_.size() > kMaxHeadBytes) return fail("a part's head is too long");
        return true;
      }
      if (end > kMaxHeadBytes) return fail("a part's head is too long");
      const std::string head = pending_.substr(0, end + kCrLf.size());
      pending_.erase(0, end + kHeadEnd.size());
      if (!parseHead(head)) return false;
      state_ = State::Content;
      return true;
    }
    case State::Content: {
      std::string_view text(pending_);
      if (!takeContent(text)) return false;
      pending_.erase(0, pending_.size() - text.size());
      return true;
    }
    case State::Epilogue:
    case State::Failed:
      return true;
  }
  return true;
}

bool FormParser::parseHead(const std::string& head) {
  FormPart part;
  bool disposition = false;
  for (std::size_t start = 0; start < head.size();) {
    const std::size_t end = head.find(kCrLf, start);
    const std::string_view line = std::string_view(head).substr(start, end - start);
    start = end + kCrLf.size();
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("a part's head has a line without a colon");
    const std::string name = lowered(trimmed(line.substr(0, colon)));
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (name == "content-disposition") {
      const auto partName = headerParameter(value, "name");
      // The name parameter must be present but may be empty. Without a semicolon, find gives npos
      // and the whole value is compared.
      if (lowered(trimmed(value.substr(0, value.find(';')))) != "form-data" || !partName) {
        return fail("a part is not a named form-data part");
      }
      part.name = *partName;
      // A missing filename and an empty one both end up as an empty string here.
      part.filename = headerParameter(value, "filename").value_or("");
      disposition = true;
    } else if (name == "content-type") {
      part.contentType = std::string(value);
    }
  }
  if (!disposition) return fail("a part has no Content-Disposition");
  if (!onPart_(part)) return fail({});
  return true;
}

}  // namespace kel::service
