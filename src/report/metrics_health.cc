// SPDX-License-Identifier: MIT
// The disks' own health readings in the metrics: an info series that names
// the disk, and one gauge per reading, only where some disk has a value.
#include "report/metrics.h"

#include <cstdint>
#include <optional>

namespace {

struct health_family {
    const char* name;
    const char* help;
    int counter;   // its index in health_reading::counters
    double scale;  // the reading times this is the sample
    int64_t least;  // the readings a disk can give; any other is a fault of the
    int64_t most;   // disk or of its answer, and no sample is better than a wrong one
};

// The largest count a sample keeps exactly: past it the text would name
// another number than the disk did (INT64_MAX would read ...808).
constexpr int64_t kExact = int64_t{1} << 53;

const health_family kFamilies[] = {
    {"vorsk_disk_reallocated_sectors", "Reallocated sectors of the disk (ATA attribute 5), its latest reading.",
     (int)health_counter::reallocated, 1, 0, kExact},
    {"vorsk_disk_pending_sectors", "Sectors the disk waits to reallocate (ATA attribute 197), its latest reading.",
     (int)health_counter::pending, 1, 0, kExact},
    {"vorsk_disk_offline_uncorrectable_sectors",
     "Sectors the disk's offline scan found uncorrectable (ATA attribute 198), its latest reading.",
     (int)health_counter::offline_uncorrectable, 1, 0, kExact},
    {"vorsk_disk_udma_crc_errors", "Transfer CRC errors between disk and host (ATA attribute 199), its latest reading.",
     (int)health_counter::udma_crc_errors, 1, 0, kExact},
    {"vorsk_disk_media_errors", "Unrecovered data integrity errors of the NVMe disk, its latest reading.",
     (int)health_counter::media_errors, 1, 0, kExact},
    {"vorsk_disk_error_log_entries", "Error log entries of the NVMe disk's controller, its latest reading.",
     (int)health_counter::error_log_entries, 1, 0, kExact},
    {"vorsk_disk_endurance_used_ratio", "Share of its rated endurance the NVMe disk has used; may pass 1.",
     (int)health_counter::percentage_used, 0.01, 0, kExact},
    {"vorsk_disk_temperature_celsius", "Temperature of the disk, its latest reading.",
     (int)health_counter::temperature, 1, -273, 1000},  // above absolute zero, below what melts a disk
};

// The disk's reading for family f, where it has one a disk can give.
std::optional<int64_t> sound_reading(const disk_metrics& d, const health_family& f)
{
    if (!d.health || !d.health->counters[f.counter]) {
        return std::nullopt;
    }
    int64_t v = *d.health->counters[f.counter];
    return v >= f.least && v <= f.most ? std::optional<int64_t>(v) : std::nullopt;
}

// The one family whose samples carry more labels than the device's; like
// the others, left out where no disk has a reading.
void info_family(std::string& out, const run_metrics& m)
{
    bool any = false;
    for (const disk_metrics& d : m.disks) {
        any = any || d.health;
    }
    if (!any) {
        return;
    }
    metrics_heading(out, {"vorsk_disk_info", "gauge", "The disk as smartctl names it; always 1."});
    for (const disk_metrics& d : m.disks) {
        if (d.health) {
            metrics_sample(out, "vorsk_disk_info",
                           metrics_device_label(d.device) + ",model=\"" + metrics_label_value(d.health->model) +
                               "\",serial=\"" + metrics_label_value(d.health->serial) + "\",firmware=\"" +
                               metrics_label_value(d.health->firmware) + "\"",
                           "1");
        }
    }
}

} // namespace

std::string metrics_health_text(const run_metrics& m)
{
    std::string out;
    info_family(out, m);
    metrics_family_of(out,
                      {"vorsk_disk_health_time_seconds", "gauge", "When the disk's health was last read, Unix time."},
                      m.disks, [](const disk_metrics& d) {
                          return d.health ? std::optional<std::string>(metrics_number((double)d.health->when))
                                          : std::nullopt;
                      });
    metrics_family_of(out,
                      {"vorsk_disk_health_passed", "gauge",
                       "1 when the disk's own overall health verdict is PASSED, 0 when FAILED."},
                      m.disks, [](const disk_metrics& d) -> std::optional<std::string> {
                          if (!d.health || d.health->verdict == health_verdict::unknown) {
                              return std::nullopt;
                          }
                          return d.health->verdict == health_verdict::passed ? "1" : "0";
                      });
    for (const health_family& f : kFamilies) {
        metrics_family_of(out, {f.name, "gauge", f.help}, m.disks, [&](const disk_metrics& d) {
            std::optional<int64_t> v = sound_reading(d, f);
            return v ? std::optional<std::string>(metrics_number((double)*v * f.scale)) : std::nullopt;
        });
    }
    return out;
}
