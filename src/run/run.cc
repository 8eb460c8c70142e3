#include "run/run.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <unistd.h>
#include <vector>

#include "report/email.h"
#include "report/mapfile.h"
#include "report/metrics.h"
#include "report/summary.h"
#include "report/xml.h"
#include "run/cmdline.h"
#include "run/disk_list.h"
#include "run/settings.h"
#include "scan/scan.h"
#include "sys/clock.h"
#include "sys/device.h"
#include "sys/errline.h"
#include "sys/units.h"

int time_share(int cycleTime, uint64_t areaEnd, uint64_t totalSize)
{
    double portion = (double)areaEnd / (double)totalSize;
    double t = (double)cycleTime * portion;
    if (!(t == t)) {
        return 0;  // no disk had any size: 0/0
    }
    return (int)t;
}

std::string run_line_text(uint64_t totalSize, int readsize, int cycleTime)
{
    double rate = (double)totalSize / (double)cycleTime;
    char buf[512];
    snprintf(buf, sizeof buf, "Total size %lld, read size %d, cycle time %d sec, data rate %.1f MiBytes/sec",
             (long long)totalSize, readsize, cycleTime, rate / (double)mib);
    return buf;
}

namespace {

struct run_streams {
    FILE* flog = stdout;
    FILE* fsummary = nullptr;
    xml_results xml;
};

// The run's own set-up failures end it at once, on standard error.

FILE* open_unbuffered(const std::string& name, const char* mode)
{
    FILE* f = fopen(name.c_str(), mode);
    if (f != nullptr) {
        setbuf(f, nullptr);
    }
    return f;
}

bool tell_open_failure(const char* what, const std::string& name)
{
    int err = errno;
    fprintf(stderr, "Cannot open %s file '%s', %s\n", what, name.c_str(), setup_errno_text(err).c_str());
    return false;
}

// Opens what the action names, or adds its disk. False after telling why an
// output could not be opened.
bool carry_out(const cmd_action& a, run_streams& out, disk_list& disks)
{
    switch (a.kind) {
    case cmd_kind::open_log_write:
        // Keep the previous run's log one generation back.
        rename(a.name.c_str(), (a.name + ".old").c_str());
        out.flog = open_unbuffered(a.name, "w");
        return out.flog != nullptr || tell_open_failure("log", a.name);
    case cmd_kind::open_log_append:
        out.flog = open_unbuffered(a.name, "a");
        return out.flog != nullptr || tell_open_failure("log", a.name);
    case cmd_kind::open_summary:
        out.fsummary = open_unbuffered(a.name, "a");
        return out.fsummary != nullptr || tell_open_failure("summary", a.name);
    case cmd_kind::open_xml:
        return xml_results_open(&out.xml, a.name.c_str()) || tell_open_failure("xml", out.xml.xmlFilenameTmp);
    case cmd_kind::add_disk:
        disks.add(system_disk_io(), out.flog, a.name.c_str(), a.sizeMiB, a.offsetMiB);
        return true;
    }
    return true;
}

// The idle class: the scan then reads only when no one else wants the disk.
bool lower_io_priority()
{
    int status = ioprio_set(IOPRIO_WHO_PROCESS, 0, IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT);
    if (status != 0) {
        int err = errno;
        fprintf(stderr, "Cannot ionice: ioprio_set() status %d, %s\n", status, setup_errno_text(err).c_str());
        return false;
    }
    return true;
}

void write_run_line(const run_streams& out, time_t now, uint64_t totalSize, const run_settings& settings)
{
    std::string line = ctime_text(now) + ": " + run_line_text(totalSize, settings.readsize, settings.cycleTime) + "\n";
    fputs(line.c_str(), out.flog);
    if (out.fsummary != nullptr) {
        fputs(line.c_str(), out.fsummary);
    }
}

uint64_t total_size(const disk_list& disks)
{
    uint64_t total = 0;
    for (const disk_info& d : disks.disks) {
        total += d.areaEnd;
    }
    return total;
}

// Everything that watches the scans, in the order the outputs have always
// come: summary line and XML record, e-mail, map, metrics.
struct run_watchers {
    summary_outputs summary;
    email_watcher email;
    mapfile_watcher mapfiles;
    metrics_writer metrics;
    std::vector<scan_watch> list;
};

void set_up_watchers(run_watchers& w, const run_settings& settings, const run_streams& out, int argc,
                     char** argv, time_t now)
{
    w.summary = summary_outputs{out.flog, out.fsummary, out.xml.fxml};
    w.email = email_watcher{settings.email, out.flog};
    w.list.push_back(summary_watch(&w.summary));
    w.list.push_back(email_watch(&w.email));
    if (!settings.mapfileDir.empty()) {
        w.mapfiles = mapfile_watcher{settings.mapfileDir, command_text(argc, argv), out.flog, {}, 0};
        w.list.push_back(mapfile_watch(&w.mapfiles));
    }
    if (!settings.metricsFile.empty()) {
        w.metrics = metrics_writer{settings.metricsFile, out.flog, {}, -1, 0, false};
        metrics_run_start(&w.metrics, now);
        w.list.push_back(metrics_watch(&w.metrics));
    }
}

void scan_all(const disk_list& disks, const run_settings& settings, const run_streams& out,
              const run_watchers& watchers, progress_line& progress)
{
    uint64_t totalSize = total_size(disks);
    scan_env env;
    env.io = &system_disk_io();
    env.log = out.flog;
    env.summary = out.fsummary;
    env.progress = &progress;
    env.watchers = watchers.list;
    for (const disk_info& d : disks.disks) {
        scan_config cfg;
        cfg.diskname = d.name;
        cfg.areaBegin = d.areaBegin;
        cfg.areaEnd = d.areaEnd;
        cfg.stepBytes = (uint64_t)settings.readsize;
        cfg.allottedTime = time_share(settings.cycleTime, d.areaEnd, totalSize);
        cfg.limits = settings.limits;
        cfg.yield.on = settings.doYield;
        cfg.yield.quietSeconds = settings.yieldQuietMs / 1000.0;
        cfg.idleClass = settings.doIonice;
        scan_result result;
        scan_disk(env, cfg, &result);
    }
}

void close_outputs(run_streams& out, run_watchers& watchers, const run_settings& settings)
{
    if (out.fsummary != nullptr) {
        fclose(out.fsummary);
    }
    xml_results_finish(&out.xml, out.flog);
    if (!settings.metricsFile.empty()) {
        metrics_run_end(&watchers.metrics);
    }
    fclose(out.flog);
}

} // namespace

int run_main(int argc, char** argv)
{
    setbuf(stdout, nullptr);
    setbuf(stderr, nullptr);

    command_line cmd = parse_command_line(argc, argv);
    if (cmd.end == parse_end::bad_value) {
        fputs(cmd.message.c_str(), stderr);
        return 1;
    }
    run_settings& settings = cmd.settings;
    run_streams out;
    disk_list disks;
    for (const cmd_action& a : cmd.actions) {
        if (!carry_out(a, out, disks)) {
            return 1;
        }
    }
    if (cmd.end == parse_end::usage) {
        fputs(usage_text(argv[0], settings).c_str(), stderr);
        return 1;
    }
    if (settings.doIonice && !lower_io_priority()) {
        return 1;
    }

    progress_line progress;
    progress.shown = settings.doProgress || isatty(fileno(out.flog));
    time_t now = time(nullptr);
    write_run_line(out, now, total_size(disks), settings);
    run_watchers watchers;
    set_up_watchers(watchers, settings, out, argc, argv, now);
    scan_all(disks, settings, out, watchers, progress);
    close_outputs(out, watchers, settings);
    return 0;
}
