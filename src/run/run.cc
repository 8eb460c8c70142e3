// SPDX-License-Identifier: MIT
#include "run/run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <unistd.h>
#include <vector>

#include "report/email.h"
#include "report/health_render.h"
#include "report/mapfile.h"
#include "report/metrics.h"
#include "report/plot_watch.h"
#include "report/state_watch.h"
#include "run/status_main.h"
#include "report/summary.h"
#include "report/xml.h"
#include "run/cmdline.h"
#include "run/disk_list.h"
#include "run/list_disks.h"
#include "run/outputs_safe.h"
#include "run/resume.h"
#include "run/run_disks.h"
#include "run/run_health.h"
#include "run/run_outputs.h"
#include "run/run_watchers.h"
#include "run/settings.h"
#include "scan/scan.h"
#include "sys/clock.h"
#include "sys/device.h"
#include "sys/errline.h"
#include "sys/outfile.h"
#include "sys/signals.h"
#include "sys/text.h"
#include "sys/units.h"

int time_share(int scrubTime, uint64_t areaEnd, uint64_t totalSize)
{
    double portion = (double)areaEnd / (double)totalSize;
    double t = (double)scrubTime * portion;
    if (!(t == t)) {
        return 0;  // no disk had any size: 0/0
    }
    return (int)t;
}

std::string run_line_text(uint64_t totalSize, int stepBytes, int scrubTime)
{
    // No disk to read asks for no rate at all; 0/0 would be printed "-nan".
    double rate = totalSize == 0 ? 0.0 : (double)totalSize / (double)scrubTime;
    char buf[512];
    snprintf(buf, sizeof buf, "Total size %lld, read size %d, cycle time %d sec, data rate %.1f MiBytes/sec",
             (long long)totalSize, stepBytes, scrubTime, rate / (double)kMiB);
    return buf;
}

namespace {

// What the exit status tells a script.
enum run_status {
    kAllScanned = 0,   // every disk named was scanned, whatever the scans found
    kSetupFailed = 1,  // the usage text or a failed set-up: nothing was scanned
    kNotScanned = 2,   // some disk named could not be scanned at all
    kOutputLost = 3,   // every disk was scanned, but some result did not reach its file
    kFaultsFound = 4   // with --faults-exit-status: a scan met unreadable areas or gave its disk up
};

std::vector<scan_config> scan_configs(const disk_list& disks, const run_settings& settings)
{
    uint64_t totalSize = total_size(disks);
    std::vector<scan_config> cfgs;
    for (const disk_info& d : disks.disks) {
        scan_config cfg;
        cfg.diskname = d.name;
        cfg.areaBegin = d.areaBegin;
        cfg.areaEnd = d.areaEnd;
        cfg.stepBytes = (uint64_t)settings.stepBytes;
        cfg.allottedTime = time_share(settings.scrubTime, d.areaEnd, totalSize);
        cfg.limits = settings.limits;
        cfg.exact = settings.exact;
        cfg.yield.on = settings.doYield;
        cfg.yield.quietSeconds = settings.yieldQuietMs / 1000.0;
        cfg.rateCap = settings.rateCap;
        cfg.idleClass = settings.doIonice;
        // The state keeps both for a map or a picture that a later run may be asked for.
        cfg.keepMap = !settings.mapfileDir.empty() || !settings.stateDir.empty();
        cfg.keepPicture = !settings.plotDir.empty() || !settings.stateDir.empty();
        cfgs.push_back(cfg);
    }
    return cfgs;
}

run_plan plan_run(output_port& files, const disk_list& disks, const run_settings& settings, FILE* flog)
{
    run_plan plan;
    plan.cfgs = scan_configs(disks, settings);
    plan.leftOut = disks.leftOut;
    if (!settings.stateDir.empty()) {
        plan.starts = plan_disk_starts(files, plan.cfgs, settings.stateDir, settings.resumeOnly, flog);
    } else {
        plan.starts.resize(plan.cfgs.size());
    }
    return plan;
}

// A signal stopped the run: the summary file holds only whole scans' lines,
// the XML file is not made from a part of the run, the metrics say the run
// is over; then the process ends by the signal that stopped it (main).
void end_stopped(run_streams& out, run_watchers& watchers, const run_settings& settings)
{
    check_streams(out);
    out_close(&out.summary);
    xml_results_abandon(&out.xml);
    if (!settings.metricsFile.empty()) {
        metrics_run_end(&watchers.metrics);
    }
    out_close(&out.log);
}

// Closes every output; whether all of them got what they were given.
bool close_outputs(run_streams& out, run_watchers& watchers, const run_settings& settings, bool anyScanned)
{
    check_streams(out);
    bool whole = out.log.lost == 0 && out.summary.lost == 0;
    out_close(&out.summary);
    if (anyScanned) {
        whole = xml_results_finish(&out.xml, failure_stream(out)) && whole;
    } else {
        xml_results_abandon(&out.xml);
    }
    if (!settings.metricsFile.empty()) {
        metrics_run_end(&watchers.metrics);
        whole = whole && !watchers.metrics.failing;
    }
    whole = whole && !watchers.mapfiles.lost && !watchers.plot.lost && !watchers.state.lost;
    out_close(&out.log);
    return whole;
}

// The usage text, after the line that says what was wrong, if anything.
int usage(const char* argv0, const command_line& cmd, FILE* err)
{
    fputs(cmd.message.c_str(), err);
    fputs(usage_text(argv0, cmd.settings).c_str(), err);
    return kSetupFailed;
}

// Settings that make no sense together, refused before anything is opened.
const char* conflict_of(const run_settings& settings)
{
    if (settings.resumeOnly && settings.stateDir.empty()) {
        // Without states to go by it would scan every disk anew, the opposite of what it asks.
        return "Option '--resume-only' needs --state-dir\n";
    }
    if (settings.statusJson) {
        // Else a script asking for the states would start a scan of whatever it named.
        return "Option '--json' needs --status\n";
    }
    return nullptr;
}

// Opens the outputs and adds the disks as the command line names them; an
// exit status when the run cannot go on, else -1.
int open_run(const command_line& cmd, const world_seams& world, run_streams& out, disk_list& disks)
{
    const run_settings& settings = cmd.settings;
    out.err = world.err;
    out_stdout(&out.log, world.out);
    if (settings.logToStdout) {
        // A copy that no one reads any more must not end the scan.
        signal(SIGPIPE, SIG_IGN);
        out.log.copyToStdout = true;
    }
    for (const cmd_action& a : cmd.actions) {
        if (!carry_out(a, world, out, disks)) {
            return kSetupFailed;
        }
    }
    if (settings.doIonice && !lower_io_priority(world.err)) {
        return kSetupFailed;
    }
    return -1;
}

// Scans the disks and closes the outputs: the exit status, or the stop signal.
int scan_run(const run_settings& settings, const world_seams& world, int argc, char** argv, run_streams& out,
             const disk_list& disks, int* stopSignal)
{
    progress_line progress;
    progress.shown = settings.doProgress || out.log.terminal;
    // A file or a pipe gets whole lines; only a terminal can rewrite one in place.
    progress.end = out.log.terminal ? '\r' : '\n';
    time_t now = world.clock.calendar();
    write_run_line(out, now, total_size(disks), settings);
    run_plan plan = plan_run(world.files, disks, settings, out.log.f);
    // Each file the watchers write, the state above all, is a result: its loss
    // is said where it is seen.
    out.failures = out_tee(out.log.f, log_off_stdout(out) ? world.err : nullptr);
    run_watchers watchers;
    set_up_watchers(watchers, settings, out, world, argc, argv, now, plan);
    if (!settings.stateDir.empty()) {
        // Only where the scans can be taken up again is a stop worth waiting for.
        world.clock.catch_stops();
    }
    run_count n = scan_all(world, plan, settings, out, watchers, progress);
    if (n.stopped) {
        end_stopped(out, watchers, settings);
        *stopSignal = world.clock.stop_requested();
        return kSetupFailed;
    }
    bool whole = close_outputs(out, watchers, settings, n.reported > 0);
    if (settings.faultsExitStatus && n.faulty > 0) {
        // What a check asked for comes first: a failing disk beside one left unscanned is still news.
        return kFaultsFound;
    }
    if (!disks.leftOut.empty() || n.unscanned > 0) {
        return kNotScanned;
    }
    return whole ? kAllScanned : kOutputLost;
}

} // namespace

int run_main(int argc, char** argv, const world_seams& world, int* stopSignal)
{
    *stopSignal = 0;
    command_line cmd = parse_command_line(argc, argv);
    const run_settings& settings = cmd.settings;
    if (cmd.end == parse_end::bad_value) {
        fputs(cmd.message.c_str(), world.err);
        return kSetupFailed;
    }
    if (cmd.end == parse_end::version) {
        fputs(version_text().c_str(), world.out);
        return kAllScanned;
    }
    if (cmd.end == parse_end::usage) {
        // Before any action: a line that cannot be read whole opens no file and no disk.
        return usage(argv[0], cmd, world.err);
    }
    if (!settings.statusDir.empty()) {
        return status_main(settings.statusDir.c_str(), settings.statusJson, world.clock.calendar(), world.out,
                           world.err);
    }
    if (settings.listDisks) {
        for (const cmd_action& a : cmd.actions) {
            if (a.kind == cmd_kind::add_disk) {
                // A disk named beside it would look scanned to a script that reads the exit status.
                fputs("Option '--list-disks' takes no disk\n", world.err);
                return kSetupFailed;
            }
        }
        return list_disks_main("", world.out);
    }
    const char* conflict = conflict_of(settings);
    if (conflict != nullptr) {
        fputs(conflict, world.err);
        return kSetupFailed;
    }
    if (!outputs_safe(cmd, world.err) || !output_places_writable(world.files, settings, world.err)) {
        return kSetupFailed;
    }
    run_streams out;
    disk_list disks;
    int status = open_run(cmd, world, out, disks);
    if (status >= 0) {
        return status;
    }
    return scan_run(settings, world, argc, argv, out, disks, stopSignal);
}
