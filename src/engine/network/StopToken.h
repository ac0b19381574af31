#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>

// Asks work that is no longer wanted to stop. Whoever started the work keeps a copy and may
// ask from any thread; the work looks between its steps and throws Stopped.
class StopToken {
public:
    // A token that never asks.
    StopToken() = default;
    static StopToken create() {
        StopToken token;
        token.flag_ = std::make_shared<std::atomic<bool>>(false);
        return token;
    }

    // A token that asks once `asks` says so, or once asked itself. `asks` is called at each
    // of the work's steps, on the work's threads.
    static StopToken polling(std::function<bool()> asks) {
        StopToken token = create();
        token.asks_ = std::make_shared<const std::function<bool()>>(std::move(asks));
        return token;
    }

    void requestStop() const {
        if (flag_)
            flag_->store(true, std::memory_order_relaxed);
    }
    bool stopRequested() const {
        return flag_ && (flag_->load(std::memory_order_relaxed) || (asks_ && (*asks_)()));
    }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
    std::shared_ptr<const std::function<bool()>> asks_;
};

// Work that stopped because its token asked it to. Nobody is waiting for its result.
class Stopped final : public std::exception {
public:
    const char* what() const noexcept override { return "stopped: no longer wanted"; }
};
