// The state file of a resumable scan: everything a later run needs to go on
// with a disk's scan as if it had never stopped, in a small, versioned,
// line-oriented text that a person can read. Its size does not grow with the
// disk: the fault lines are capped, the picture's bins are fixed in number,
// and the map holds one line per block of one status.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "report/mapfile.h"
#include "report/metrics.h"
#include "report/plot.h"
#include "scan/scan.h"
#include "sys/identity.h"

constexpr int kStateVersion = 1;
constexpr int kStateFaultLines = 1000;         // fault lines kept; further ones are only counted
constexpr double kStateInterval = 10.0;        // monotonic seconds between writes during a scan
constexpr size_t kStateMaxBytes = 64u << 20;   // a longer file is refused unread

enum class scan_phase : uint8_t { scanning, stopped, finished, gave_up };

// One disk's scan as it stood when the state was written.
struct scan_saved {
    scan_phase phase = scan_phase::scanning;
    time_t written = 0;          // calendar seconds of the write
    disk_identity identity;
    // What the scan was started with.
    std::string diskname;
    uint64_t areaBegin = 0;
    uint64_t areaEnd = 0;
    uint64_t stepBytes = 0;
    time_t allottedTime = 0;     // 0: as fast as possible
    time_t deadline = 0;         // result.timeBegin + allottedTime
    // Where it stands.
    unsigned position = 0;       // the next step's start, MiB
    uint64_t returnedUpTo = 0;
    int consecutiveErrors = 0;
    double plannedRate = 0;      // bytes per second
    scan_result result;          // faultLines: at most kStateFaultLines lines
    uint64_t faultLinesOmitted = 0;
    // The disk's last scan that ended before this one began: when a scan of
    // it last finished is not lost when the next one starts.
    std::optional<ended_scan> previous;
    // What the other outputs gathered.
    map_builder map;
    read_histogram reads;
    plot_data plot;
};

// The disk's last ended scan as the state tells it: its own scan once that
// has finished or given up, else the one before it; none for an empty state.
std::optional<ended_scan> last_ended_scan(const scan_saved& s);

// The state file's name for a disk (/dev/sda gives dev-sda.state).
std::string state_name(const std::string& diskname);

// The file's text. Fault lines past the first kStateFaultLines are dropped
// and added to the omitted count; otherwise state_parse gives back exactly s.
std::string state_text(const scan_saved& s);

// Reads a state file's text, checking every field; false with *why set (one
// phrase for the log) for anything it does not fully understand, including a
// format version it does not know. *out is only meaningful on success.
bool state_parse(const std::string& text, scan_saved* out, std::string* why);

// Whether a saved scan belongs to this scan of this disk: the same name, area
// and step size, on the same disk of the same size; else why not.
bool state_fits(const scan_saved& saved, const scan_config& cfg, const disk_identity& now, std::string* why);

// The file's whole text, up to kStateMaxBytes; false with *why set.
bool read_state_file(const std::string& path, std::string* text, std::string* why);

enum class state_load_end {
    none,     // no state file, or one of a scan that ended: a new scan
    resumed,  // *out holds the scan to go on with
    bad       // told on flog, kept aside as NAME.state.bad: a new scan
};

// Looks for the disk's state in dir for a scan of cfg on the disk NOW.
state_load_end state_load(const std::string& dir, const scan_config& cfg, const disk_identity& now, FILE* flog,
                          scan_saved* out);

// Writes the disk's state file in dir atomically; on failure one line to flog.
bool state_write(const std::string& dir, const scan_saved& s, FILE* flog);
