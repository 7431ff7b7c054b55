#include "e2e_latency.h"

#include <algorithm>
#include <cmath>

double E2eLatency::percentile(double fraction)
{
    if (m_samples.empty())
        return 0;
    if (!m_sorted) {
        std::sort(m_samples.begin(), m_samples.end());
        m_sorted = true;
    }
    const std::size_t rank = std::size_t(std::ceil(fraction * double(m_samples.size())));
    return m_samples[std::min(m_samples.size(), std::max<std::size_t>(rank, 1)) - 1];
}
