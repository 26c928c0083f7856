#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace appkit {

// ReturnFreeMemory hands the memory that the allocator keeps free back to the system.
void ReturnFreeMemory();

// MemoryBudget bounds the bytes one back end holds for its clients over all of its connections:
// the parts of request heads that wait for the rest, and the answers that wait to be sent.
// Shared by the back end's workers, each through a BudgetShare of its own.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(static_cast<std::int64_t>(limit)) {}

 private:
  friend class BudgetShare;

  const std::int64_t limit_;
  std::atomic<std::int64_t> held_{0};
};

// BudgetShare is one worker's part in a MemoryBudget. The worker counts what it holds by itself
// and adds it to the shared count only in steps of kStep, so that counting costs the requests
// no write that the workers share; the shared count is then right to within kStep a worker.
// Without a budget, nothing is counted and nothing is ever over.
class BudgetShare {
 public:
  static constexpr std::int64_t kStep = std::int64_t{64} * 1024;

  explicit BudgetShare(std::shared_ptr<MemoryBudget> budget = nullptr)
      : budget_(std::move(budget)) {}

  // Add records that the worker holds delta bytes more, or fewer when delta is negative.
  // Returns true once what the worker holds falls back below kStep from kTrimAfter or more: the
  // clients that made it grow are gone, and the memory they grew should go back to the system
  // rather than stay with the allocator for reuse.
  bool Add(std::int64_t delta) {
    if (!budget_) return false;
    unshared_ += delta;
    held_ += delta;
    if (held_ > highest_) highest_ = held_;
    if (unshared_ >= kStep || unshared_ <= -kStep) {
      budget_->held_.fetch_add(unshared_, std::memory_order_relaxed);
      unshared_ = 0;
    }
    if (held_ >= kStep || highest_ < kTrimAfter) return false;
    highest_ = held_;
    return true;
  }

  // Over reports whether holding more bytes would take the back end over its budget.
  bool Over(std::int64_t more) const {
    return budget_ &&
           budget_->held_.load(std::memory_order_relaxed) + unshared_ + more > budget_->limit_;
  }

 private:
  static constexpr std::int64_t kTrimAfter = std::int64_t{1} << 20;

  std::shared_ptr<MemoryBudget> budget_;
  std::int64_t unshared_ = 0;
  std::int64_t held_ = 0;
  std::int64_t highest_ = 0;
};

}  // namespace appkit
