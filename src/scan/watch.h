// SPDX-License-Identifier: MIT
// Watchers of a disk scan: the reports and every further output, each a
// rendering of the scan's record (scan_state::rec). Each is a plain table of
// callbacks with its own context; any callback may be null.
#pragma once

#include <cstdint>

struct scan_config;
struct scan_state;
struct step_state;

struct scan_watch {
    void* ctx = nullptr;
    // The scan is set up.
    void (*begin)(void* ctx, const scan_config& cfg, const scan_state& s) = nullptr;
    // A step ended, its rate was taken and the record holds it.
    void (*step)(void* ctx, const scan_state& s, const step_state& st) = nullptr;
    // The scan is over: reported (its loop ran; the rates and timeEnd are set)
    // or abandoned (it could not go on).
    void (*end)(void* ctx, const scan_config& cfg, const scan_state& s, bool reported) = nullptr;
};
