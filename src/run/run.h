// The run: read the command line, open the outputs, scan every disk in turn.
#pragma once

#include <cstdint>
#include <string>

// A disk's share of the allocated time, in proportion to where its scan ends.
int time_share(int cycleTime, uint64_t areaEnd, uint64_t totalSize);

// The run line, without timestamp or line feed.
std::string run_line_text(uint64_t totalSize, int readsize, int cycleTime);

// The whole program; returns the exit status.
int run_main(int argc, char** argv);
