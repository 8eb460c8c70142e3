// SPDX-License-Identifier: MIT
// The read times of a scan, counted in fixed buckets (those of the metrics'
// histogram), so their memory does not grow with the disk.
#pragma once

#include <algorithm>
#include <cstdint>

// Upper bounds of the read-time buckets, seconds; a last bucket (+Inf) takes the rest.
constexpr int kReadBuckets = 16;
constexpr double kReadBucketBounds[kReadBuckets] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                    0.5,   1,      2.5,   5,    10,   25,    50,   100};

// Read times of one scan, per bucket (not cumulative) plus their sum.
struct read_histogram {
    uint64_t counts[kReadBuckets + 1] = {};  // [i]: within (bound[i-1], bound[i]]; [kReadBuckets]: above the last
    double sum = 0.0;                        // seconds
};

// Counts one read; runs once per read request, so no more than a binary search.
inline void histogram_observe(read_histogram& h, double seconds)
{
    // A bucket holds the times up to and including its bound.
    const double* b = std::lower_bound(kReadBucketBounds, kReadBucketBounds + kReadBuckets, seconds);
    h.counts[b - kReadBucketBounds]++;
    h.sum += seconds;
}

