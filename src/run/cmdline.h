// Reading the command line: a pure function from the arguments to the run's
// settings and to the ordered list of things the run opens and adds.
#pragma once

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
    int sizeMiB = 0;
    int offsetMiB = 0;
};

enum class parse_end {
    run,       // every argument read
    usage,     // the usage text ends the run after actions[0, stop) were carried out
    bad_value  // a value that cannot run; refused before anything is opened
};

struct command_line {
    run_settings settings;       // as they stand where reading ended
    std::vector<cmd_action> actions;
    parse_end end = parse_end::run;
    std::string message;         // for bad_value: the line for standard error
};

command_line parse_command_line(int argc, const char* const* argv);

// The usage text, showing the current values of the three read limits.
std::string usage_text(const char* argv0, const run_settings& s);

// Decimal conversions that never fail: leading blanks and a sign, digits up to
// the first other character, 0 without digits. Integers saturate at the int range.
int parse_int(const char* s);
double parse_double(const char* s);
