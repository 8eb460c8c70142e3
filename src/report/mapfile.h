// SPDX-License-Identifier: MIT
// The bad-area map of a scan in GNU ddrescue's mapfile format, so that
// ddrescue, ddrescuelog and the tools they feed (e2fsck -l, badblocks -i)
// can act on what the scan found, in absolute byte offsets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "scan/map.h"
#include "scan/watch.h"

// What the heading comments tell a reader.
struct mapfile_heading {
    std::string commandLine;  // the run's arguments, joined by blanks
    std::string diskname;
    uint64_t areaBegin = 0;
    uint64_t areaEnd = 0;
    std::string startTime;    // "YYYY-MM-DD hh:mm:ss", as ddrescue writes it
    std::string currentTime;
    bool gaveUp = false;
};

// The mapfile's text up to its first block: heading comments, the status line.
std::string mapfile_heading_text(const mapfile_heading& h, uint64_t currentPos);

// One block's line.
std::string mapfile_block_line(const map_block& b);

// The mapfile's text: heading comments, the status line, the blocks.
std::string mapfile_text(const mapfile_heading& h, uint64_t currentPos, const std::vector<map_block>& blocks);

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

// Writes text to dir/name through a temporary file in dir renamed into place,
// so a reader never sees half a map and a crash leaves the previous one.
// 0, or the errno that stopped it.
int write_mapfile(const std::string& dir, const std::string& name, const std::string& text);

// The watcher that leaves one map per scan that reached its reports.
struct mapfile_watcher {
    std::string dir;          // where the maps go
    std::string commandLine;  // for the heading
    FILE* flog = nullptr;     // where a failure to write is told
    bool lost = false;        // some map could not be written
};

scan_watch mapfile_watch(mapfile_watcher* w);
