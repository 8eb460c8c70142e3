// SPDX-License-Identifier: MIT
// The run: read the command line, open the outputs, scan every disk in turn.
#pragma once

#include <cstdint>
#include <string>

#include "sys/world.h"

// A disk's share of the allocated time, in proportion to where its scan ends.
int time_share(int scrubTime, uint64_t areaEnd, uint64_t totalSize);

// The run line, without timestamp or line feed.
std::string run_line_text(uint64_t totalSize, int stepBytes, int scrubTime);

// The whole program in the world it is given: the exit status, or, when a
// signal stopped the run, that signal in *stopSignal, by which the process
// must then end (the parent tells the two apart).
int run_main(int argc, char** argv, const world_seams& world, int* stopSignal);
