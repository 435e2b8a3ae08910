/*
 * Keeps, under one mutex, the log of calls a fake reports and the failures a test has planned, and
 * settles the outcome of each call as it is logged. A failure must be planned before the call it
 * aims at, since the verdict is stored with the call and not revisited. The readers return copies,
 * so a caller can walk them while other threads go on recording.
 */
#include "support/failure_plan.h"

#include <algorithm>

namespace kel::test {

FailurePlan::FailurePlan(const FailurePlan& other) {
  std::lock_guard lock(other.mutex_);
  planned_ = other.planned_;
  calls_ = other.calls_;
  perOperation_ = other.perOperation_;
}

FailurePlan& FailurePlan::operator=(const FailurePlan& other) {
  if (this == &other) return *this;
  // Both mutexes are taken together, so two plans assigned to each other on two threads cannot
  // deadlock.
  std::scoped_lock lock(mutex_, other.mutex_);
  planned_ = other.planned_;
  calls_ = other.calls_;
  perOperation_ = other.perOperation_;
  return *this;
}

void FailurePlan::failCall(std::size_t n) {
  std::lock_guard lock(mutex_);
  planned_.push_back({std::nullopt, n});
}

void FailurePlan::failCall(const std::string& operation, std::size_t n) {
  std::lock_guard lock(mutex_);
  planned_.push_back({operation, n});
}

void FailurePlan::clearFailures() {
  std::lock_guard lock(mutex_);
  planned_.clear();
}

bool FailurePlan::record(std::string operation, std::string detail) {
  std::lock_guard lock(mutex_);
  const std::size_t position = calls_.size();
  // Counted as calls come, so that a fake called tens of thousands of times stays quick.
  const std::size_t sameOperation = perOperation_[operation]++;
  // After open, write, write, the last call has position 2 and sameOperation 1, so failCall(2) and
  // failCall("write", 1) both hit it.
  const bool fails = std::any_of(planned_.begin(), planned_.end(), [&](const Planned& plan) {
    return plan.operation ? *plan.operation == operation && plan.n == sameOperation
                          : plan.n == position;
  });
  calls_.push_back({std::move(operation), std::move(detail), fails});
  return !fails;
}

void FailurePlan::setLastDetail(std::string detail) {
  std::lock_guard lock(mutex_);
  if (!calls_.empty()) calls_.back().detail = std::move(detail);
}

std::vector<FailurePlan::Call> FailurePlan::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FailurePlan::operations() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(calls_.size());
  for (const auto& call : calls_) names.push_back(call.operation);
  return names;
}

std::size_t FailurePlan::callCount() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

std::optional<std::size_t> FailurePlan::firstFailure() const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    if (calls_[i].failed) return i;
  }
  return std::nullopt;
}

}  // namespace kel::test
