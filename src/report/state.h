// SPDX-License-Identifier: MIT
// The state file of a resumable scan: everything a later run needs to go on
// with a disk's scan as if it had never stopped, in a small, versioned,
// line-oriented text that a person can read. Its size does not grow with the
// disk: the fault lines are capped, the picture's bins are fixed in number,
// and the map holds one line per block of one status.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "scan/record.h"
#include "scan/scan.h"

constexpr int kStateVersion = 1;
constexpr double kStateInterval = 10.0;        // monotonic seconds between writes during a scan
constexpr size_t kStateMaxBytes = 64u << 20;   // a longer file is refused unread

// The state file's name for a disk (/dev/sda gives dev-sda.state).
std::string state_name(const std::string& diskname);

// The name of the lock file in the state folder that keeps a second scan off
// the disk of this identity, whatever name either scan gives it; a loop
// device and the file it reads have the file's.
std::string scan_lock_name(const disk_identity& id);

// The file's text: the record's serialisation. Fault lines past the first
// kMaxFaultLines are dropped and counted with the omitted ones; otherwise
// state_parse gives back exactly s.
std::string state_text(const scan_record& s);

// The same text written to f, line by line; whether every write went through.
bool state_text_to(FILE* f, const scan_record& s);

// Reads a state file's text, checking every field; false with *why set (one
// phrase for the log) for anything it does not fully understand, including a
// format version it does not know. *out is only meaningful on success.
bool state_parse(const std::string& text, scan_record* out, std::string* why);

// Whether a saved scan belongs to this scan: the same name (as a path: "d1"
// and "./d1" are one), area and step size; else why not. That it is the same disk is told only once the disk
// is open (identity_matches).
bool state_fits(const scan_record& saved, const scan_config& cfg, std::string* why);

// The file's whole text, up to kStateMaxBytes; 0, or the errno with *why set.
int read_state_file(const std::string& path, std::string* text, std::string* why);

// The state DIR holds for DISKNAME, read without a word to the log and
// without setting a bad one aside: false when there is none to be read.
bool state_peek(const std::string& dir, const std::string& diskname, scan_record* out);

// What tells one save of a disk's state from another: a state is only ever
// replaced whole, by a new file. All zero where there is none.
struct state_stamp {
    uint64_t inode = 0;
    int64_t modifiedNs = 0;
    bool operator==(const state_stamp&) const = default;
};
state_stamp state_stamp_of(const std::string& dir, const std::string& diskname);

enum class state_load_end {
    none,     // no state file, or one of a scan that ended: a new scan
    resumed,  // *out holds the scan to go on with
    bad       // told on flog, kept aside as NAME.state.bad: a new scan
};

// Looks for the disk's state in dir for a scan of cfg. A state set aside is
// told to be followed by a new scan unless the run will leave the disk alone
// (--resume-only).
state_load_end state_load(output_port& files, const std::string& dir, const scan_config& cfg, FILE* flog,
                          scan_record* out, bool scanAnew = true);

// Whether the saved scan in *rec may be taken up on the disk now open, whose
// identity is NOW; when not, its state is kept aside, told on flog, and *rec
// starts afresh.
bool state_on_its_disk(output_port& files, const std::string& dir, scan_record* rec, const disk_identity& now,
                       FILE* flog);

// The unfinished scan, in DIR, of the disk of identity NOW saved under
// another name than DISKNAME (a by-id link and the device it points to),
// read without a word and without setting anything aside; of several, the
// one saved last. False where there is none.
bool state_under_other_name(const std::string& dir, const std::string& diskname, const disk_identity& now,
                            scan_record* out);

// Keeps the disk's state file aside as NAME.state.bad, telling on flog why it
// is not used.
void state_set_aside(output_port& files, const std::string& dir, const std::string& diskname, const std::string& why,
                     FILE* flog, bool scanAnew = true);

// Writes the disk's state file in dir atomically; on failure one line to flog.
bool state_write(output_port& files, const std::string& dir, const scan_record& s, FILE* flog);
