#ifndef HVDEADLINE_H
#define HVDEADLINE_H

#include <algorithm>
#include <chrono>

// A point in monotonic time that an operation must not wait past.
class HvDeadline
{
public:
    explicit HvDeadline(int timeoutMs)
        : end(Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0)))
    {
    }

    // Milliseconds left, rounded up so that a wait never ends just before the deadline.
    int remainingMs() const
    {
        const auto left = end - Clock::now();
        if (left <= Clock::duration::zero()) {
            return 0;
        }
        return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }

    bool expired() const { return Clock::now() >= end; }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point end;
};

#endif
