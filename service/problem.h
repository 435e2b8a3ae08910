// What went wrong in a call that may fail, and whether trying later may help: the one error
// convention of the service's calls. A store, a start-up step or an upload answers an
// Outcome: the value it made, or the Problem that kept it from being made.
//
//   Outcome<std::string> made = desk.create(upload, owner);
//   if (!made) return refuse(made.problem());  // 503 when made.problem().retryLater
//   use(*made);
//
// Outcome<> is the outcome of a call that makes nothing: `return {};` is success.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kel::service {

struct Problem {
  // What was wrong, for a person: an answer's error or a log line. Never a key.
  std::string reason;
  // The cause may pass (a store out of reach, a full disk): a 503 with Retry-After rather than
  // a refusal, a warning rather than an end.
  bool retryLater = false;
  // What only the log may tell: the host, port, path or library message behind reason. A
  // client or /healthz is given reason alone.
  std::string detail;

  // reason, then detail: the line the log gives.
  std::string forLog() const { return detail.empty() ? reason : reason + ": " + detail; }

  // A problem that stays until someone changes something (a bad file, a refused request).
  static Problem lasting(std::string reason, std::string detail = {}) {
    return {std::move(reason), false, std::move(detail)};
  }
  // A problem that may pass by itself.
  static Problem passing(std::string reason, std::string detail = {}) {
    return {std::move(reason), true, std::move(detail)};
  }
};

// Inside a catch block: what the exception being handled says (its what()), for a log line.
inline std::string thrownReason() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

template <class T = std::monostate>
class Outcome {
  static_assert(!std::is_same_v<T, Problem>, "an outcome holds a value or a problem");

 public:
  // Success of a call that makes nothing.
  Outcome() requires std::is_same_v<T, std::monostate>
  = default;
  Outcome(T value) : held_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Outcome(Problem problem)                                               // NOLINT: implicit
      : held_(std::in_place_index<1>, std::move(problem)) {}

  bool ok() const { return held_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; only when ok().
  T& value() { return std::get<0>(held_); }
  const T& value() const { return std::get<0>(held_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The problem; only when !ok().
  const Problem& problem() const { return std::get<1>(held_); }

 private:
  std::variant<T, Problem> held_;
};

}  // namespace kel::service
