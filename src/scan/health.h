// SPDX-License-Identifier: MIT
// The disk's own view of its health, as smartctl reports it in JSON: who the
// disk is, its overall verdict and the few counters that tell of sectors it
// cannot read. A reading is taken before and after each scan; what changed
// between the two is told beside the scan's own findings.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The counters read, in the order every output lists them.
enum class health_counter : uint8_t {
    reallocated,            // ATA attribute 5
    pending,                // ATA attribute 197
    offline_uncorrectable,  // ATA attribute 198
    udma_crc_errors,        // ATA attribute 199: the cable, not the platter
    media_errors,           // NVMe
    error_log_entries,      // NVMe: data-integrity errors the controller logged
    percentage_used,        // NVMe: endurance used, percent; may pass 100
    temperature,            // degrees Celsius
};
constexpr int kHealthCounters = 8;

struct health_counter_name {
    const char* key;    // in the state file and in JSON
    const char* words;  // in the e-mail and the XML record's changes
    const char* xml;    // its XML element
};
inline constexpr health_counter_name kHealthCounterNames[kHealthCounters] = {
    {"reallocated_sectors", "reallocated sectors", "reallocatedSectors"},
    {"pending_sectors", "pending sectors", "pendingSectors"},
    {"offline_uncorrectable_sectors", "offline uncorrectable sectors", "offlineUncorrectableSectors"},
    {"udma_crc_errors", "UDMA CRC errors", "udmaCrcErrors"},
    {"media_errors", "media errors", "mediaErrors"},
    {"error_log_entries", "error log entries", "errorLogEntries"},
    {"percentage_used", "percentage used", "percentageUsed"},
    {"temperature_celsius", "temperature", "temperature"},
};

enum class health_verdict : uint8_t { unknown, passed, failed };

struct health_reading {
    time_t when = 0;  // calendar seconds
    std::string protocol;  // "ATA", "NVMe", "SCSI": as smartctl names it
    std::string model;
    std::string serial;
    std::string firmware;
    health_verdict verdict = health_verdict::unknown;
    std::optional<int64_t> counters[kHealthCounters];
    friend bool operator==(const health_reading&, const health_reading&) = default;
};

// The readings of one scan: before it began (kept when it is taken up after
// a stop), and after it ended.
struct disk_health {
    std::optional<health_reading> before;
    std::optional<health_reading> after;
    friend bool operator==(const disk_health&, const disk_health&) = default;
};

// The latest reading, or null.
const health_reading* latest_reading(const disk_health& h);

// What smartctl answered, read: a reading, or why the disk has none.
struct health_answer {
    bool read = false;
    health_reading reading;
    std::string why;  // smartctl's own reason where it gave one
};

// smartctl's JSON text and exit status, taken at calendar time when. Bits 0
// and 1 of the status mean it could not talk to the disk at all; the bits
// above tell of the disk's troubles, and the JSON still holds the readings.
health_answer health_from_smartctl(std::string_view json, int exitStatus, time_t when);

// "PASSED", "FAILED" or "unknown".
const char* verdict_word(health_verdict v);

constexpr const char* kChangeArrow = "\xe2\x86\x92";  // U+2192, for readers that take UTF-8
constexpr const char* kAsciiArrow = "->";                 // for the e-mail, sent without a character set

// What changed from before to after, each as "pending sectors 0 → 24" with
// ARROW between the two values; the verdict first, as "health PASSED →
// FAILED". Empty when nothing did.
std::vector<std::string> health_changes(const health_reading& before, const health_reading& after,
                                        const char* arrow);

// One reading in words: "PASSED, reallocated sectors 0, pending sectors 0, temperature 34".
std::string health_summary(const health_reading& r);
