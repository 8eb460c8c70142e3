// SPDX-License-Identifier: MIT
// The bad-area map of a scan in GNU ddrescue's mapfile format, so that
// ddrescue, ddrescuelog and the tools they feed (e2fsck -l, badblocks -i)
// can act on what the scan found, in absolute byte offsets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "scan/watch.h"
#include "sys/world.h"

// The arguments as one comment-safe line: control characters become '?'.
std::string command_text(int argc, const char* const* argv);

// The name of a file that tells of one disk: the disk's path without its
// leading "/", every other "/" turned into "-", then the suffix
// (/dev/sda and ".svg" give dev-sda.svg).
std::string output_name(const std::string& diskname, const std::string& suffix);

// The map's file name for a disk: output_name with ".map" (/dev/sda gives dev-sda.map).
std::string mapfile_name(const std::string& diskname);

// A local time as ddrescue stamps its mapfiles.
std::string mapfile_time(time_t t);

// The watcher that leaves one map per scan that reached its reports.
struct mapfile_watcher {
    std::string dir;          // where the maps go
    output_port* files = nullptr;
    std::string commandLine;  // for the heading
    FILE* flog = nullptr;     // where a failure to write is told
    bool lost = false;        // some map could not be written
};

scan_watch mapfile_watch(mapfile_watcher* w);
