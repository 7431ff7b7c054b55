/*
 * Sorts the samples when a percentile is asked for, then picks by rank: 0.5 of 5 samples gives the
 * third.
 */
#include "e2e_latency.h"

#include <algorithm>
#include <cmath>

double E2eLatency::percentile(double fraction)
{
    if (samples.empty())
        return 0;
    if (!sorted) {
        std::sort(samples.begin(), samples.end());
        sorted = true;
    }
    const std::size_t rank = std::size_t(std::ceil(fraction * double(samples.size())));
    return samples[std::min(samples.size(), std::max<std::size_t>(rank, 1)) - 1];
}
