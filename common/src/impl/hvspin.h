#ifndef HVSPIN_H
#define HVSPIN_H

#include <chrono>
#include <cstddef>

// A cache line on the processors we run on. A flag one thread watches goes on a line of its own,
// away from what another thread writes meanwhile, or every such write takes the line from it.
constexpr std::size_t kHvCacheLine = 64;

// Tells the processor that the thread is spinning, so a sibling hyper-thread gets the core.
inline void hvCpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Watches `done` for at most `limit`; true as soon as it holds. The clock is read only every
// few dozen looks, which keeps the loop light on the other thread's cache line.
template <typename Predicate> bool hvSpinFor(std::chrono::microseconds limit, Predicate done)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        for (int i = 0; i < 64; ++i) {
            if (done()) {
                return true;
            }
            hvCpuRelax();
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

#endif
