#ifndef E2E_LATENCY_H
#define E2E_LATENCY_H

#include <cstddef>
#include <vector>

// Per-request latencies in microseconds.
class E2eLatency
{
public:
    explicit E2eLatency(int expected) { samples.reserve(std::size_t(expected)); }
    void add(double microseconds) { samples.push_back(microseconds); }
    int count() const { return int(samples.size()); }
    // The smallest sample that at least `fraction` of all samples do not exceed; 0 without samples.
    double percentile(double fraction);

private:
    std::vector<double> samples;
    bool sorted = false;
};

#endif
