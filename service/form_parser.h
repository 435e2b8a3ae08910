// A streaming reader of multipart/form-data bodies (RFC 7578): it is fed the body as it arrives
// and hands on each part's head and content, so that a file part goes to disk piece by piece and
// the caller counts every byte of the body, whatever its transfer coding.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kel::service {

struct FormPart {
  std::string name;
  std::string filename;
  std::string contentType;
};

// The value of the parameter name (matched whole and without regard to case) of a header value
// such as multipart/form-data; boundary="x" or form-data; name="file"; nothing when absent.
std::optional<std::string> headerParameter(std::string_view value, std::string_view name);

class FormParser {
 public:
  // Return false to stop the parse (the caller's refusal, not a malformed body).
  using PartStart = std::function<bool(const FormPart&)>;
  using PartContent = std::function<bool(const char* data, std::size_t length)>;
  using PartEnd = std::function<bool()>;

  // A preamble before the first delimiter is skipped, as is an epilogue after the last.
  FormParser(std::string boundary, PartStart onPart, PartContent onContent, PartEnd onPartEnd = {});

  // Takes the next piece of the body. False when the body is malformed (error() says how) or a
  // callback stopped the parse.
  bool feed(const char* data, std::size_t length);
  // True when the body ended with the closing delimiter.
  bool complete() const { return state_ == State::Epilogue; }
  // True once the first delimiter has been seen.
  bool opened() const { return state_ != State::Opening; }
  const std::string& error() const { return error_; }

 private:
  enum class State { Opening, Head, Content, AfterDelimiter, Epilogue, Failed };

  bool step();
  bool takeContent(std::string_view& text);
  bool fail(std::string error);
  bool parseHead(const std::string& head);

  std::string delimiter_;  // CR LF "--" boundary: what ends a part's content
  PartStart onPart_;
  PartContent onContent_;
  PartEnd onPartEnd_;
  bool atStart_ = true;  // nothing of the body taken yet
  State state_ = State::Opening;
  std::string pending_;  // bytes received but not yet taken by the state machine (little)
  std::string error_;
};

}  // namespace kel::service
