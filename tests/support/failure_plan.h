// The calls a fake has seen and which of them fail, shared by every fake of the suite.
//
// A fake records each call through its plan before it acts: record() notes the operation ("open",
// "files.write", ...) with a short detail and says whether this call is one the test set to fail.
// A test picks a failure by position: the n-th call of any kind, or the n-th call of one
// operation. Failure is by count only; what a failing call returns (false, null, an error code) is
// the fake's to choose, so one plan serves files, HTTP, streams and audio devices alike.
// Safe to use from several threads (a device thread of a fake records beside the test's thread).
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kel::test {

class FailurePlan {
 public:
  struct Call {
    std::string operation;
    std::string detail;
    bool failed = false;  // the plan made this call fail
  };

  FailurePlan() = default;
  // A copy has the same calls and planned failures (a fixture returned by value).
  FailurePlan(const FailurePlan& other);
  FailurePlan& operator=(const FailurePlan& other);

  // Makes the n-th call (0-based, counted over every operation) fail.
  void failCall(std::size_t n);
  // Makes the n-th call (0-based) of this operation fail.
  void failCall(const std::string& operation, std::size_t n);
  // Forgets the planned failures; the calls recorded stay.
  void clearFailures();

  // Records a call; false when it is one set to fail.
  bool record(std::string operation, std::string detail = {});
  // Replaces the detail of the last call, for a result known only once the call has run (the
  // bytes a read delivered).
  void setLastDetail(std::string detail);

  std::vector<Call> calls() const;
  // The operation names in call order.
  std::vector<std::string> operations() const;
  std::size_t callCount() const;
  // The position of the first call that failed, if any did.
  std::optional<std::size_t> firstFailure() const;

 private:
  struct Planned {
    std::optional<std::string> operation;  // none: counted over every call
    std::size_t n;
  };

  mutable std::mutex mutex_;
  std::vector<Planned> planned_;
  std::vector<Call> calls_;
  std::map<std::string, std::size_t> perOperation_;  // calls so far of each operation
};

}  // namespace kel::test
