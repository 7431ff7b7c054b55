#ifndef HVCPURELAX_H
#define HVCPURELAX_H

// Tells the processor that the thread is spinning, so a sibling hyper-thread gets the core.
inline void hvCpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

#endif
