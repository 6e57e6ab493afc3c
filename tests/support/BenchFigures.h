// Clock and order statistics shared by the benchmarks that run under Wine.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <vector>

// Microseconds of the performance counter.
inline double NowUs()
{
    static const LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

// The sample at fraction p (0 to 1) of the sorted samples; samples must not be empty.
inline double Percentile(std::vector<double> samples, double p)
{
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())))];
}
