// SPDX-License-Identifier: MIT
// Everything that renders the scans' records while they run: the reports,
// the map, picture, metrics and state, in the order the outputs have always
// come.
#pragma once

#include <ctime>
#include <vector>

#include "report/email.h"
#include "report/mapfile.h"
#include "report/metrics.h"
#include "report/news.h"
#include "report/outbox.h"
#include "report/plot_watch.h"
#include "report/state_watch.h"
#include "report/summary.h"
#include "run/resume.h"
#include "run/run_outputs.h"
#include "run/settings.h"
#include "scan/watch.h"

// Everything that watches the scans, in the order the outputs have always
// come: summary line and XML record, e-mail, map, picture, metrics; then the
// check that the log and summary file still take their lines.
struct run_watchers {
    summary_outputs summary;
    email_watcher email;
    mapfile_watcher mapfiles;
    plot_watcher plot;
    news_watcher news;  // before the metrics: it has them written at the news
    metrics_writer metrics;
    state_watcher state;
    outbox lines;  // after the state: it sends what a save holds
    std::vector<scan_watch> list;
};

// Each disk's scan and, with --state-dir, how it starts; planned before the
// watchers are set up, since the metrics' first write tells what the state
// files hold.
struct run_plan {
    std::vector<scan_config> cfgs;
    std::vector<disk_start> starts;  // one per configuration: the disk's record, and how its scan starts
    std::vector<std::string> leftOut;  // disks named that could not be opened or sized
};

void set_up_watchers(run_watchers& w, const run_settings& settings, run_streams& out, const world_seams& world, int argc,
                     char** argv, time_t now, const run_plan& plan);
