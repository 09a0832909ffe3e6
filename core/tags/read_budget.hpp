#pragma once
// What the tag reads of the process hold together. Every read of a file's tags takes from one
// shared budget what it is foreseen to hold before TagLib reads anything, and gives it back when
// it ends; a read that finds no room waits, first come first served, until the reads before it
// have given back enough. So however many threads read at once (the scan starts more of them
// beside slow files), what they hold together stays within the budget.
#include <condition_variable>
#include <cstddef>
#include <cstdint>

#include "base/mutex.hpp"

namespace quorvel::core {

class ReadBudget {
public:
    explicit ReadBudget(uint64_t capacity) : capacity_(capacity) {}
    ReadBudget(const ReadBudget&) = delete;
    ReadBudget& operator=(const ReadBudget&) = delete;

    // A share of the budget, given back when it ends (or at release()).
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& o) noexcept;
        Hold& operator=(Hold&& o) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }
        uint64_t bytes() const { return bytes_; }
        void release();

    private:
        friend class ReadBudget;
        Hold(ReadBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        ReadBudget* budget_ = nullptr;
        uint64_t bytes_ = 0;
    };

    // Takes `bytes` (at most the capacity: more is taken as the whole of it), waiting while the
    // reads that hold shares and those that came first leave too little.
    Hold take(uint64_t bytes) EXCLUDES(mu_);
    // Adds `more` to `hold` if it fits now; never waits (a read that waited while holding a share
    // could wait on another doing the same).
    bool try_grow(Hold& hold, uint64_t more) EXCLUDES(mu_);

    uint64_t capacity() const { return capacity_; }
    uint64_t held() const EXCLUDES(mu_);
    // Reads waiting for their share now.
    size_t waiting() const EXCLUDES(mu_);

private:
    void give_back(uint64_t bytes) EXCLUDES(mu_);

    const uint64_t capacity_;
    mutable Mutex mu_;
    std::condition_variable cv_;
    uint64_t held_ GUARDED_BY(mu_) = 0;
    // Tickets: a read waits until every read that came before it has its share.
    uint64_t next_ticket_ GUARDED_BY(mu_) = 0;
    uint64_t serving_ GUARDED_BY(mu_) = 0;
};

// The budget every tag read of the process shares (ReadLimits::budget unless a test gives its
// own): room for two reads at the most one file may hold (kMaxReadHold, tags.hpp) beside the
// many small ones, so that the scan's readers together never hold more than a few hundred
// megabytes whatever the files.
ReadBudget& shared_read_budget();

}  // namespace quorvel::core
