/*
 * Keeps one byte count and a ticket queue under a single mutex. A read draws a ticket, sleeps
 * until its turn comes and its bytes fit, then owns a share whose release lowers the count and
 * wakes the sleepers.
 */
#include "core/tags/read_budget.hpp"

#include <algorithm>
#include <utility>

#include "core/tags/tags.hpp"

namespace quorvel::core {

ReadBudget::Hold::Hold(Hold&& o) noexcept
    : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}

ReadBudget::Hold& ReadBudget::Hold::operator=(Hold&& o) noexcept {
    if (this != &o) {
        // The old share goes back first; overwriting it would leave its bytes counted in held_
        // forever.
        release();
        budget_ = std::exchange(o.budget_, nullptr);
        bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
}

void ReadBudget::Hold::release() {
    if (budget_) budget_->give_back(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

ReadBudget::Hold ReadBudget::take(uint64_t bytes) {
    // Unclamped, a request above capacity would never fit and would block every later ticket.
    bytes = std::min(bytes, capacity_);
    MutexLock lock(mu_);
    const uint64_t ticket = next_ticket_++;
    // With capacity 100 and 70 held, a request for 40 waits, and so does a later one for 10.
    lock.wait(cv_, [&]() REQUIRES(mu_) { return serving_ == ticket && held_ + bytes <= capacity_; });
    held_ += bytes;
    ++serving_;
    lock.unlock();
    // The next in line may fit beside this one.
    cv_.notify_all();
    return Hold(this, bytes);
}

bool ReadBudget::try_grow(Hold& hold, uint64_t more) {
    MutexLock lock(mu_);
    // Growth ignores the queue, so it can take room a waiting ticket needs.
    if (held_ + more > capacity_) return false;
    held_ += more;
    if (!hold.budget_) hold.budget_ = this;
    hold.bytes_ += more;
    return true;
}

void ReadBudget::give_back(uint64_t bytes) {
    {
        MutexLock lock(mu_);
        held_ -= bytes;
    }
    // Wakes all, since a single wake could reach a thread whose turn has not come.
    cv_.notify_all();
}

uint64_t ReadBudget::held() const {
    MutexLock lock(mu_);
    return held_;
}

size_t ReadBudget::waiting() const {
    MutexLock lock(mu_);
    return static_cast<size_t>(next_ticket_ - serving_);
}

ReadBudget& shared_read_budget() {
    static ReadBudget budget(2 * kMaxReadHold + (32ull << 20));
    return budget;
}

}  // namespace quorvel::core
