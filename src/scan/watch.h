// Watchers of a disk scan: the reports and every further output. Each is a
// plain table of callbacks with its own context; any callback may be null.
#pragma once

#include <cstdint>

struct scan_config;
struct scan_state;
struct step_state;
struct read_result;

struct scan_watch {
    void* ctx = nullptr;
    // The scan is set up.
    void (*begin)(void* ctx, const scan_config& cfg, const scan_state& s) = nullptr;
    // A read request was judged; offset is where it began on the disk.
    void (*read)(void* ctx, const scan_state& s, const step_state& st, uint64_t offset, const read_result& r) = nullptr;
    // A step ended and its rate was taken.
    void (*step)(void* ctx, const scan_state& s, const step_state& st) = nullptr;
    // The scan is over: reported (its loop ran; the rates and timeEnd are set)
    // or abandoned (it could not go on).
    void (*end)(void* ctx, const scan_config& cfg, const scan_state& s, bool reported) = nullptr;
};
