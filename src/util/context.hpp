// Cancellation plus deadline, passed explicitly to every call that can wait.
// A derived context ends when its parent ends; cancelling it never touches the parent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "util/error.hpp"

namespace velkar::util {

class Context {
public:
    using Clock = std::chrono::steady_clock;

    // The root: never cancelled, no deadline.
    static Context background();

    Context withCancel() const;
    Context withTimeout(Clock::duration d) const;
    Context withDeadline(Clock::time_point tp) const;

    // Ends this context and every context derived from it.
    void cancel() const;

    // True once cancelled or past the deadline.
    bool done() const;
    // The reason once done: "context canceled" or "context deadline exceeded".
    std::optional<Error> err() const;
    std::optional<Clock::time_point> deadline() const;

    // Runs fn once when the context is cancelled (explicitly or through a parent),
    // or at once if it already is. Deadlines do not fire callbacks: waiters that
    // care poll deadline() themselves. The returned token removes the callback
    // when destroyed.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&&) noexcept = default;
        ~Subscription();

    private:
        friend class Context;
        std::shared_ptr<struct ContextState> state_;
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] Subscription onCancel(std::function<void()> fn) const;

private:
    explicit Context(std::shared_ptr<struct ContextState> s) : state_(std::move(s)) {}
    std::shared_ptr<struct ContextState> state_;
};

}  // namespace velkar::util
