// The run's metrics in the Prometheus text exposition format, for node
// exporter's textfile collector: progress, fault counts, data rates and a
// histogram of read times per disk, and whether the run is still going.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "scan/rates.h"
#include "scan/watch.h"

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

// What the file says about one disk's scan.
struct disk_metrics {
    std::string device;          // the name as given on the command line
    bool scanning = false;       // its scan is under way
    bool finished = false;       // its scan reached its summary; endTime is set
    int64_t startTime = 0;       // Unix seconds
    int64_t endTime = 0;
    uint64_t areaStart = 0;      // bytes from the start of the disk
    uint64_t areaEnd = 0;
    uint64_t bytesRead = 0;      // returned by the reads so far
    uint64_t bytesSkipped = 0;   // stepped over after failed reads
    int countSlow = 0;
    int countUnreadable = 0;
    int countAborted = 0;
    double longestReadTime = 0;  // seconds
    double minRate = 0;          // bytes per second; so far while scanning, the summary's once finished
    double maxRate = 0;
    double aveRate = 0;
    double effRate = 0;
    bool yielding = false;       // the scan gives way to others' I/O (--yield): its time doing so is told
    double yieldSeconds = 0;
    read_histogram reads;
};

// A scan that ended, finished or given up: what is told of a disk's last one,
// which its state file keeps from run to run (--state-dir).
struct ended_scan {
    time_t timeBegin = 0;  // calendar seconds
    time_t timeEnd = 0;
    uint64_t bytesRead = 0;
    int countSlow = 0;
    int countUnreadable = 0;
    int countAborted = 0;
    bool gaveUp = false;
    friend bool operator==(const ended_scan&, const ended_scan&) = default;
};

// The record of a scan that reached its summary line with result r.
inline ended_scan ended_scan_of(const scan_result& r)
{
    return {r.timeBegin, r.timeEnd, r.bytesRead, r.countSlow, r.countUnreadable, r.countAborted, r.countAborted > 0};
}

// A disk of the run and its last ended scan, if it has had one.
struct last_scan {
    std::string device;
    std::optional<ended_scan> scan;
};

struct run_metrics {
    int64_t startTime = 0;  // Unix seconds
    bool running = false;
    std::vector<disk_metrics> disks;  // in the order their scans began; one entry per device
    // With --state-dir, one entry per disk of the run, whether scanned or
    // skipped; a scan of it that reaches its summary replaces its entry.
    std::vector<last_scan> lastScans;
};

// The file's whole text: HELP and TYPE lines, samples without timestamps.
std::string metrics_text(const run_metrics& m);

// A label value as the format wants it: backslash, double quote and line feed escaped.
std::string metrics_label_value(const std::string& value);

// A sample value: integers as they are, others in the shortest form that reads
// back the same, and +Inf, -Inf, NaN.
std::string metrics_number(double v);

// The run's metrics file: kept in memory, written at the run's start, after a
// step once 10 s have passed since the last write, at each disk's start and end
// and at the run's end.
struct metrics_writer {
    std::string path;
    FILE* flog = nullptr;     // where a failure to write is told
    run_metrics m;
    int current = -1;         // index of the disk being scanned, or -1
    double lastWrite = 0;     // monotonic seconds of the last write during a scan
    bool failing = false;     // the last write failed and was told; the next failure is not
};

constexpr double kMetricsInterval = 10.0;  // seconds between writes during a scan

// Writes the file; on the first failure after a success, one line on the log.
void metrics_write(metrics_writer* w);

// Adds the run's disk DEVICE with its last ended scan as its state told at the
// run's start; a disk named twice keeps its first entry.
void metrics_last_scan(run_metrics& m, const std::string& device, const std::optional<ended_scan>& scan);

// The run begins at startTime (Unix seconds); the first write.
void metrics_run_start(metrics_writer* w, time_t startTime);

// The run is over: the last write.
void metrics_run_end(metrics_writer* w);

// The watcher that keeps the disks' metrics and writes the file during the scans.
scan_watch metrics_watch(metrics_writer* w);
