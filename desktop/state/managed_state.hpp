#pragma once
// The shared state as the window layer's handlers find it. Start-up builds the state, but the
// handlers (window events, second launch) only see it once the set-up step has registered it;
// until then they leave things to the window layer's default behaviour.
#include <memory>
#include <mutex>

namespace quorvel::desktop {

struct AppState;

class ManagedState {
public:
    // Registers `st` unless a state is registered already; true when this call registered it.
    bool manage(std::shared_ptr<AppState> st) {
        std::lock_guard lk(mu_);
        if (st_) return false;
        st_ = std::move(st);
        return true;
    }
    // The registered state, or null.
    std::shared_ptr<AppState> get() const {
        std::lock_guard lk(mu_);
        return st_;
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<AppState> st_;
};

}  // namespace quorvel::desktop
