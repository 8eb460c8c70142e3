// SPDX-License-Identifier: MIT
// The watcher that draws the picture of each disk scan that reached its
// reports (report/plot.h) as DIR/NAME.svg, NAME as for the map.
#pragma once

#include <cstdio>
#include <string>

#include "report/plot.h"
#include "scan/watch.h"
#include "sys/world.h"

struct plot_watcher {
    std::string dir;       // where the pictures go
    output_port* files = nullptr;
    std::string host;      // the machine's name in the heading
    FILE* flog = nullptr;  // where a failure to write is told
    bool lost = false;     // some picture could not be written
};

scan_watch plot_watch(plot_watcher* w);
