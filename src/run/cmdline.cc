// SPDX-License-Identifier: MIT
#include "run/cmdline.h"
#include "run/cmdline_options.h"
#include "sys/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#ifndef VORSK_VERSION
#define VORSK_VERSION "unknown"
#endif

std::string version_text()
{
    return "vorsk " VORSK_VERSION "\n";
}

bool parse_whole(const char* s, uint64_t max, uint64_t* out)
{
    if (*s == '\0') {
        return false;
    }
    uint64_t v = 0;
    for (; *s != '\0'; s++) {
        if (*s < '0' || *s > '9') {
            return false;
        }
        unsigned digit = (unsigned)(*s - '0');
        if (v > (max - digit) / 10) {
            return false;
        }
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

bool parse_decimal(const char* s, double* out)
{
    const char* p = s;
    size_t digits = strspn(p, "0123456789");
    p += digits;
    if (*p == '.') {
        size_t fraction = strspn(p + 1, "0123456789");
        digits += fraction;
        p += 1 + fraction;
    }
    // Long enough for any sensible time, short enough that strtod is exact
    // where it matters and can never overflow.
    if (digits == 0 || *p != '\0' || p - s > 20) {
        return false;
    }
    *out = strtod(s, nullptr);
    return true;
}

size_t edit_distance(const char* a, const char* b)
{
    // Optimal string alignment: insertions, deletions, substitutions and
    // swaps of two neighbours, the commonest slip of typing fingers. Three
    // rows of the table are all it looks back on.
    const size_t n = strlen(b);
    std::vector<size_t> before(n + 1), previous(n + 1), current(n + 1);
    for (size_t j = 0; j <= n; j++) {
        previous[j] = j;
    }
    for (size_t i = 1; a[i - 1] != '\0'; i++) {
        current[0] = i;
        for (size_t j = 1; j <= n; j++) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[n];
}

namespace {

const option_row* find_option(const char* arg)
{
    for (const option_row& row : option_table()) {
        if (strcmp(row.name, arg) == 0) {
            return &row;
        }
    }
    return nullptr;
}

// The option a mistyped word most likely meant: the nearest by edit distance,
// if it is near enough that the word cannot be something else altogether (at
// most one edit per three characters, so "-5" suggests nothing).
const char* nearest_option(const char* word)
{
    const char* best = nullptr;
    size_t bestDistance = 3;
    auto consider = [&](const char* name) {
        size_t d = edit_distance(word, name);
        if (d < bestDistance) {
            best = name;
            bestDistance = d;
        }
    };
    for (const option_row& row : option_table()) {
        consider(row.name);
    }
    for (const char* name : {"--help", "--version"}) {
        consider(name);
    }
    return best != nullptr && bestDistance * 3 <= strlen(word) ? best : nullptr;
}

bool begins_with_digit(const char* s)
{
    return *s >= '0' && *s <= '9';
}

// The largest count of MiB whose byte count still fits 64 bits.
constexpr uint64_t kMaxMiB = UINT64_MAX >> 20;

// A number after a disk, as the next word; false when the word is no number
// (then it is not taken). A word that begins with a digit but is no whole
// number is refused rather than guessed at.
bool take_number(command_line& c, int argc, const char* const* argv, int* i, const char* what, const std::string& disk,
                 uint64_t* out)
{
    if (*i + 1 >= argc || !begins_with_digit(argv[*i + 1])) {
        return false;
    }
    const char* word = argv[*i + 1];
    if (!parse_whole(word, kMaxMiB, out)) {
        refuse_value(c, std::string("Invalid ") + what + " '" + shown_name(word) + "' after disk '" +
                            shown_name(disk) +
                            "': it must be a whole number of MiB (a disk whose name begins with a digit can be named ./" +
                            shown_name(word) + ")");
        return false;
    }
    (*i)++;
    return true;
}

// A disk and the one or two numbers after it. False when the reading ends.
bool add_disk(command_line& c, int argc, const char* const* argv, int* i)
{
    cmd_action d{cmd_kind::add_disk, argv[*i], 0, 0};
    if (take_number(c, argc, argv, i, "size", d.name, &d.sizeMiB)) {
        take_number(c, argc, argv, i, "offset", d.name, &d.offsetMiB);
    }
    if (c.end != parse_end::run) {
        return false;
    }
    if (d.sizeMiB != 0 && d.offsetMiB >= d.sizeMiB) {
        char buf[128];
        snprintf(buf, sizeof buf, "' starts at %llu MiB, not before its end at %llu MiB",
                 (unsigned long long)d.offsetMiB, (unsigned long long)d.sizeMiB);
        refuse_value(c, "Invalid area: the scan of '" + shown_name(d.name) + buf);
        return false;
    }
    c.actions.push_back(d);
    return true;
}

void usage_error(command_line& c, const std::string& line)
{
    c.end = parse_end::usage;
    c.message = line + "\n";
}

// One option and its value. False when the reading ends.
bool take_option(command_line& c, int argc, const char* const* argv, int* i)
{
    const char* arg = argv[*i];
    const option_row* row = find_option(arg);
    if (row == nullptr) {
        const char* meant = nearest_option(arg);
        usage_error(c, std::string("Unknown option '") + arg + "'" +
                           (meant != nullptr ? std::string("; did you mean '") + meant + "'?" : ""));
        return false;
    }
    const char* value = nullptr;
    if (row->takesValue) {
        if (*i + 1 >= argc) {
            usage_error(c, std::string("Option '") + arg + "' needs a value");
            return false;
        }
        value = argv[++*i];
    }
    row->apply(c, value);
    return c.end == parse_end::run;
}

} // namespace

command_line parse_command_line(int argc, const char* const* argv)
{
    command_line c;
    if (argc < 2) {
        c.end = parse_end::usage;
        return c;
    }
    // Options may stand anywhere, before or after the disks; a word that does
    // not begin with '-' is a disk.
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            c.end = parse_end::usage;
            return c;
        }
        if (strcmp(arg, "--version") == 0) {
            c.end = parse_end::version;
            return c;
        }
        bool goOn = arg[0] == '-' ? take_option(c, argc, argv, &i) : add_disk(c, argc, argv, &i);
        if (!goOn) {
            return c;
        }
    }
    return c;
}
