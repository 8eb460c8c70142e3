// SPDX-License-Identifier: MIT
// What a real scan can leave in a state file, as a table of named rules. A
// state file is read as strictly as it is written, but a value can be well
// formed and still no scan's: a NaN rate, a count no area of that size could
// give, a begin time of INT64_MIN, a NUL byte in a disk's name. Such a state
// was made by hand or by an attacker, and is refused like one that cannot be
// read; the reason names the rule it breaks.
#pragma once

#include <string>

#include "report/state.h"

struct state_rule {
    const char* name;  // what must hold, as the refusal tells it
    bool (*holds)(const scan_record& s);
    const char* told = nullptr;  // else the refusal's own words ("bad deadline"), as older runs told them
};

// Every rule, in the order they are tried.
const state_rule* state_rules(size_t* count);

// Whether a parsed state keeps every rule; else false with *why telling the
// first it breaks ("breaks the rule 'rates as a scan measures them'", or a
// rule's own words: "bad deadline").
bool state_rules_hold(const scan_record& s, std::string* why);
