// A streaming reader of multipart/form-data bodies (RFC 7578): it is fed the body as it arrives
// and hands on each part's head and content, so that a file part goes to disk piece by piece and
// the caller counts every byte of the body, whatever its transfer coding.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace kel::service {

struct FormPart {
  std::string name;
  std::string filename;
  std::string contentType;
};

class FormParser {
 public:
  // Return false to stop the parse (the caller's refusal, not a malformed body).
  using PartStart = std::function<bool(const FormPart&)>;
  using PartContent = std::function<bool(const char* data, std::size_t length)>;

  FormParser(std::string boundary, PartStart onPart, PartContent onContent);

  // Takes the next piece of the body. False when the body is malformed (error() says how) or a
  // callback stopped the parse.
  bool feed(const char* data, std::size_t length);
  // True when the body ended with the closing delimiter.
  bool complete() const { return state_ == State::Epilogue; }
  const std::string& error() const { return error_; }

 private:
  enum class State { Opening, Head, Content, AfterDelimiter, Epilogue, Failed };

  bool step();
  bool fail(std::string error);
  bool parseHead(const std::string& head);

  std::string delimiter_;  // CR LF "--" boundary: what ends a part's content
  PartStart onPart_;
  PartContent onContent_;
  State state_ = State::Opening;
  std::string pending_;  // bytes received but not yet taken by the state machine
  std::string error_;
};

}  // namespace kel::service
