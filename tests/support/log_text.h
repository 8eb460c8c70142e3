// SPDX-License-Identifier: MIT
// Reading the program's text outputs in tests: lines, logs made comparable
// from run to run, and numbers out of the XML record.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// How many times WHAT occurs in TEXT, without overlaps.
size_t count_of(const std::string& text, const std::string& what);

enum class line_ends { dropped, kept };

// The lines of TEXT; a last line without a line feed counts too, and a line
// feed at the very end starts no empty line. With line_ends::kept each line
// keeps its line feed, so joining them gives TEXT back.
std::vector<std::string> split_lines(const std::string& text, line_ends ends = line_ends::dropped);

// Replaces every leading "Www Mmm dd hh:mm:ss yyyy: " stamp of a line by "STAMP: ".
std::string strip_stamps(const std::string& text);

// A summary line once its stamp is "STAMP: ": group 1 is the disk's name,
// group 2 its counts ("N slow reads, N unreadable areas, N aborted"), group 3
// the longest read time. The rates vary from run to run, so only their form is
// fixed.
extern const char* const kSummaryLinePattern;

// How to make a log comparable.
struct log_shape {
    // Disk paths (as they stand between quotes) and the role names they become.
    std::vector<std::pair<std::string, std::string>> names;
    // A summary line becomes "SUMMARY 'DISK' COUNTS\n"; when false, just "SUMMARY\n".
    bool summaryCounts = true;
};

// A log or summary file made comparable: stamps become "STAMP: ", the line
// that says a disk has no health readings goes (smartctl may be installed or
// not), disk paths
// their role names, every summary line is checked against kSummaryLinePattern
// (a failed EXPECT where it does not match) and cut down, and the measured
// time of every slow or extremely slow read is taken out into `times` and
// written as "T".
struct shaped_log {
    std::string text;
    std::vector<double> times;    // of slow and extremely slow reads, in order
    std::vector<double> longest;  // longest read time of each summary line
};

shaped_log shape_log(const std::string& raw, const log_shape& how = {});

// The number in an element <TAG>...</TAG> of the XML record, which ends every
// element's line with a line feed and writes infinity as "inf"; NaN and a
// failed check where there is none.
double xml_number(const std::string& xml, const std::string& tag);
