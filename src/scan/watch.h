// Optional watchers of a disk scan, for outputs beyond the log and the reports
// (a bad-area map, metrics). Each is a plain table of callbacks; any may be null.
#pragma once

#include <cstdint>

struct scan_state;
struct step_state;
struct read_result;

struct scan_watch {
    void* ctx = nullptr;
    // The scan is set up: its area is [arg_offset, arg_size).
    void (*begin)(void* ctx, const char* diskname, uint64_t arg_offset, uint64_t arg_size, const scan_state& s) = nullptr;
    // A read request was judged; offset is where it began on the disk.
    void (*read)(void* ctx, const scan_state& s, const step_state& st, uint64_t offset, const read_result& r) = nullptr;
    // A step ended and its rate was taken.
    void (*step)(void* ctx, const scan_state& s, const step_state& st) = nullptr;
    // The scan is over: reported (it reached its summary) or abandoned (an early -1).
    void (*end)(void* ctx, const scan_state& s, const char* diskname, bool reported) = nullptr;
};
