// SPDX-License-Identifier: MIT
#include "run/list_disks.h"

#include "sys/text.h"

namespace {

// Sorts block devices into disks to scrub and devices left out, and prints both as text.
// disk_list_text asks left_out_why about each device: an empty answer means it is scrubbed, and
// other answers become the reason on its "#" line. Matching by name looks only at the start of the
// kernel name.
bool named(const block_device_facts& d, const char* prefix)
{
    return d.kernelName.rfind(prefix, 0) == 0;
}

} // namespace

// Order matters where several rows fit: a partition of a removable disk is reported as a
// partition.
std::string left_out_why(const block_device_facts& d)
{
    // Each row is a kind of device whose bytes are read better elsewhere, or
    // are no disk's at all; the first that fits says why.
    struct rule {
        bool fits;
        const char* why;
    } const rules[] = {
        {d.partition, "a partition: its disk is scrubbed whole"},
        {named(d, "loop"), "a loop device: its backing file lies on another disk"},
        {named(d, "dm-"), "a device-mapper device: the disks under it are scrubbed"},
        {named(d, "md"), "an md array: md's own check reads its members"},
        {named(d, "zram") || named(d, "ram"), "memory, not a disk"},
        {!d.hardware, "no device behind it"},
        {d.removable, "removable"},
        {d.readOnly, "read-only"},
        {d.size == 0, "empty: no medium"},
    };
    for (const rule& r : rules) {
        if (r.fits) {
            return r.why;
        }
    }
    return "";
}

std::string disk_list_text(const std::vector<block_device_facts>& devices)
{
    // Two texts are gathered in one pass, so the scrubbed disks come first whatever the order of
    // devices.
    std::string scrubbed;
    std::string left;
    for (const block_device_facts& d : devices) {
        std::string kernel = "/dev/" + d.kernelName;
        std::string why = left_out_why(d);
        if (!why.empty()) {
            left += "# " + shown_name(kernel) + ": " + why + "\n";
            continue;
        }
        std::string name = d.byId.empty() ? kernel : d.byId;
        // A missing model becomes "-", so the column is never blank.
        scrubbed += shown_name(name) + " " + std::to_string(d.size) + " " +
                    (d.model.empty() ? std::string("-") : shown_name(d.model)) + "\n";
    }
    return scrubbed + left;
}

int list_disks_main(const std::string& root, FILE* out)
{
    fputs(disk_list_text(block_devices(root)).c_str(), out);
    return 0;
}
