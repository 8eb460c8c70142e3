// SPDX-License-Identifier: MIT
// Reading the command line: a pure function from the arguments to the run's
// settings and to the ordered list of things the run opens and adds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run/settings.h"

// What the arguments ask for, in the order they stand: files are opened and
// disks added in this order, so a disk named before a later -o is reported on
// the log of its moment.
enum class cmd_kind { open_log_write, open_log_append, open_summary, open_xml, add_disk };

struct cmd_action {
    cmd_kind kind;
    std::string name;  // file or disk name
    uint64_t sizeMiB = 0;    // where the area ends; 0: the end of the disk
    uint64_t offsetMiB = 0;  // where it starts
};

enum class parse_end {
    run,        // every argument read
    usage,      // the usage text ends the run before any action is carried out
    bad_value,  // a value that cannot run; refused before anything is opened
    version     // the version is all that was asked for
};

struct command_line {
    run_settings settings;       // as they stand where reading ended
    std::vector<cmd_action> actions;
    parse_end end = parse_end::run;
    std::string message;         // for bad_value and a usage error: the line for standard error
};

command_line parse_command_line(int argc, const char* const* argv);

// The usage text, showing the current values of the three read limits.
std::string usage_text(const char* argv0, const run_settings& s);

// The program's name and version, as --version prints them.
std::string version_text();

// Exact readings of a number on the command line: the whole text or nothing.
// A whole number: decimal digits only, at most max.
bool parse_whole(const char* s, uint64_t max, uint64_t* out);
// A number of seconds or days: digits with an optional fraction ("0.5", "7",
// ".25"), no sign, exponent or suffix.
bool parse_decimal(const char* s, double* out);

// The least count of single-character insertions, deletions, substitutions
// and swaps of two neighbours that turns a into b.
size_t edit_distance(const char* a, const char* b);
