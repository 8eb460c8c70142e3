// SPDX-License-Identifier: MIT
// Watchers of a disk scan: the reports and every further output, each a
// rendering of the scan's record (scan_state::rec). Each is a plain table of
// callbacks with its own context; any callback may be null.
#pragma once

#include <cstdint>
#include <span>

struct scan_config;
struct scan_record;
struct scan_state;
struct step_state;

struct scan_watch {
    void* ctx = nullptr;
    // The scan is set up.
    void (*begin)(void* ctx, const scan_config& cfg, const scan_state& s) = nullptr;
    // A step ended, its rate was taken and the record holds it.
    void (*step)(void* ctx, const scan_state& s, const step_state& st) = nullptr;
    // The scan has returned (scan_disk), and the run has added what it adds
    // to the record (the health after it): reported (its loop ran; the rates
    // and timeEnd are set) or abandoned (it could not go on, or was stopped).
    // What is owed lands in rec, which the state's save then holds.
    void (*end)(void* ctx, const scan_config& cfg, scan_record& rec, bool reported) = nullptr;
};

// The run tells each watcher that has an end that the scan is over.
void notify_end(std::span<const scan_watch> watchers, const scan_config& cfg, scan_record& rec, bool reported);
