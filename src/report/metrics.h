// SPDX-License-Identifier: MIT
// The run's metrics in the Prometheus text exposition format, for node
// exporter's textfile collector: progress, fault counts, data rates and a
// histogram of read times per disk, and whether the run is still going.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "scan/rates.h"
#include "scan/read_times.h"
#include "scan/record.h"
#include "scan/watch.h"
#include "sys/world.h"

// What the file says about one disk's scan.
struct disk_metrics {
    std::string device;          // the name as given on the command line
    bool scanning = false;       // its scan is under way
    bool finished = false;       // its scan reached its summary; its end time and average rate are set
    uint64_t areaStart = 0;      // bytes from the start of the disk
    uint64_t areaEnd = 0;
    // The scan's result as its record held it at the last write; while it
    // runs, effRate is its rate so far by the monotonic clock.
    scan_result result;
    bool yielding = false;       // the scan gives way to others' I/O (--yield): its time doing so is told
    int64_t lateSeconds = 0;     // how long after its deadline the scan ended
    int64_t deadline = 0;        // when the scan is due, Unix seconds; 0 when it has no deadline
    read_histogram reads;
    std::optional<health_reading> health;  // the disk's own latest reading, where it has one
};

// A disk of the run and its last ended scan, if it has had one.
struct last_scan {
    std::string device;
    std::optional<ended_scan> scan;
    bool unavailable = false;  // this run could not open the disk
    int64_t lastSeen = 0;      // when its state was last written, Unix seconds; 0 when unknown
};

struct run_metrics {
    int64_t startTime = 0;  // Unix seconds
    bool running = false;
    // Every disk the run was given, those it scans first: the run's own
    // series carry each one's name, so that services that each scan one disk
    // into a file of their own never give a series twice.
    std::vector<std::string> devices;
    // --overdue-days: how long after a disk's last scan ended its next one
    // is overdue, which follows its schedule; 0 where not said.
    int64_t overdueSeconds = 0;
    std::vector<disk_metrics> disks;  // in the order their scans began; one entry per device
    // With --state-dir, one entry per disk of the run, whether scanned or
    // skipped; a scan of it that reaches its summary replaces its entry.
    std::vector<last_scan> lastScans;
};

// The file's whole text: HELP and TYPE lines, samples without timestamps.
std::string metrics_text(const run_metrics& m);

// A disk named that could not be opened: its last ended scan, as its state
// tells, and when vorsk last saw it.
void metrics_disk_unavailable(run_metrics& m, const std::string& device, const std::optional<ended_scan>& scan,
                              int64_t lastSeen);

// The families of the disks' own health readings (metrics_health.cc).
std::string metrics_health_text(const run_metrics& m);

// One metric family: its samples follow its HELP and TYPE lines.
struct metrics_family {
    const char* name;
    const char* type;
    const char* help;
};

// A family's HELP and TYPE lines; one sample line.
void metrics_heading(std::string& out, const metrics_family& f);
void metrics_sample(std::string& out, const char* name, const std::string& labels, const std::string& value);

// A label value as the format wants it: backslash, double quote and line feed escaped.
std::string metrics_label_value(const std::string& value);

// The label that names a disk's samples: device="...".
std::string metrics_device_label(const std::string& device);

// A sample value: integers as they are, others in the shortest form that reads
// back the same, and +Inf, -Inf, NaN.
std::string metrics_number(double v);

// Family f with a sample for each row (a disk's metrics, or its last scan)
// that value(row) gives one for, labelled with the row's device. A family no
// row has a sample of is left out whole: a heading with nothing under it
// would tell a reader of the file nothing.
template <typename Row, typename Value>
void metrics_family_of(std::string& out, const metrics_family& f, const std::vector<Row>& rows, Value value)
{
    std::string samples;
    for (const Row& row : rows) {
        if (std::optional<std::string> v = value(row)) {
            metrics_sample(samples, f.name, metrics_device_label(row.device), *v);
        }
    }
    if (!samples.empty()) {
        metrics_heading(out, f);
        out += samples;
    }
}

// The run's metrics file: kept in memory, written at the run's start, after a
// step once 10 s have passed since the last write, at each disk's start and end
// and at the run's end.
struct metrics_writer {
    std::string path;
    output_port* files = nullptr;  // where it is written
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

// DEVICE is one of the run's disks; a disk named twice is one.
void metrics_run_device(run_metrics& m, const std::string& device);

// The run begins at startTime (Unix seconds); the first write.
void metrics_run_start(metrics_writer* w, time_t startTime);

// The run is over: the last write.
void metrics_run_end(metrics_writer* w);

// The watcher that keeps the disks' metrics and writes the file during the scans.
scan_watch metrics_watch(metrics_writer* w);
