#include "run/run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <unistd.h>
#include <vector>

#include "report/email.h"
#include "report/mapfile.h"
#include "report/metrics.h"
#include "report/plot_watch.h"
#include "report/state_watch.h"
#include "report/status.h"
#include "report/summary.h"
#include "report/xml.h"
#include "run/cmdline.h"
#include "run/disk_list.h"
#include "run/resume.h"
#include "run/settings.h"
#include "scan/scan.h"
#include "sys/clock.h"
#include "sys/device.h"
#include "sys/errline.h"
#include "sys/outfile.h"
#include "sys/replace_file.h"
#include "sys/signals.h"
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

// What the exit status tells a script.
enum run_status {
    kAllScanned = 0,   // every disk named was scanned, whatever the scans found
    kSetupFailed = 1,  // the usage text or a failed set-up: nothing was scanned
    kNotScanned = 2,   // some disk named could not be scanned at all
    kOutputLost = 3    // every disk was scanned, but some result did not reach its file
};

struct run_streams {
    out_file log;
    out_file summary;  // f is null without --summary
    xml_results xml;
    // On every way out, a run that ends early included.
    ~run_streams()
    {
        out_close(&summary);
        out_close(&log);
    }
};

bool tell_open_failure(const char* what, const std::string& name)
{
    int err = errno;
    fprintf(stderr, "Cannot open %s file '%s', %s\n", what, name.c_str(), setup_errno_text(err).c_str());
    return false;
}

// Opens what the action names, or adds its disk. False after telling why an
// output could not be opened.
bool carry_out(const cmd_action& a, run_streams& out, disk_list& disks, int* unscanned)
{
    switch (a.kind) {
    case cmd_kind::open_log_write:
        // Keep the previous run's log one generation back.
        rename(a.name.c_str(), (a.name + ".old").c_str());
        return out_open(&out.log, a.name, "w") || tell_open_failure("log", a.name);
    case cmd_kind::open_log_append:
        return out_open(&out.log, a.name, "a") || tell_open_failure("log", a.name);
    case cmd_kind::open_summary:
        return out_open(&out.summary, a.name, "a") || tell_open_failure("summary", a.name);
    case cmd_kind::open_xml:
        return xml_results_open(&out.xml, a.name.c_str()) || tell_open_failure("xml", out.xml.xmlFilenameTmp);
    case cmd_kind::add_disk:
        if (!disks.add(system_disk_io(), out.log.f, a.name.c_str(), a.sizeMiB, a.offsetMiB)) {
            (*unscanned)++;
        }
        return true;
    }
    return true;
}

// The folders and files the run writes besides the log, checked before any
// disk is opened, so a week-long scan never ends in "cannot write".
bool output_places_writable(const run_settings& settings)
{
    struct place {
        const char* what;
        std::string dir;
        std::string name;
    } places[] = {
        {"map folder", settings.mapfileDir, settings.mapfileDir},
        {"plot folder", settings.plotDir, settings.plotDir},
        {"state folder", settings.stateDir, settings.stateDir},
        {"metrics file", settings.metricsFile.empty() ? "" : dir_name(settings.metricsFile), settings.metricsFile},
    };
    for (const place& p : places) {
        if (!p.dir.empty() && !dir_writable(p.dir)) {
            int err = errno;
            fprintf(stderr, "Cannot write %s '%s', %s\n", p.what, p.name.c_str(), setup_errno_text(err).c_str());
            return false;
        }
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
    fputs(line.c_str(), out.log.f);
    if (out.summary.f != nullptr) {
        fputs(line.c_str(), out.summary.f);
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

// Tells, once per stream, that a write to it failed: on standard error, and
// in the log while the log itself still takes lines.
void tell_lost(run_streams& out, out_file& o, const char* what)
{
    if (o.f == nullptr || o.firstError == 0 || o.told) {
        return;
    }
    o.told = true;
    std::string place = o.name.empty() ? std::string("the log on standard output") : what + (" '" + o.name + "'");
    std::string line = "Cannot write " + place + ", " + setup_errno_text(o.firstError) +
                       ": its lines from here on are lost\n";
    fputs(line.c_str(), stderr);
    if (&o != &out.log && out.log.firstError == 0) {
        fputs(line.c_str(), out.log.f);
    }
}

void check_streams(run_streams& out)
{
    tell_lost(out, out.log, "log file");
    tell_lost(out, out.summary, "summary file");
}

// Where every fault line of a scan can be read besides the log.
std::string where_faults_are(const run_settings& settings, const run_streams& out)
{
    std::string where;
    if (out.summary.f != nullptr) {
        where = "in the summary file '" + out.summary.name + "'";
    }
    if (!settings.mapfileDir.empty()) {
        where += (where.empty() ? "" : ", and ") + std::string("every unreadable area in the map in '") +
                 settings.mapfileDir + "'";
    }
    return where;
}

// Everything that watches the scans, in the order the outputs have always
// come: summary line and XML record, e-mail, map, picture, metrics; then the
// check that the log and summary file still take their lines.
struct run_watchers {
    summary_outputs summary;
    email_watcher email;
    mapfile_watcher mapfiles;
    std::unique_ptr<plot_watcher> plot;  // on the heap: its picture data is large
    metrics_writer metrics;
    std::unique_ptr<state_watcher> state;  // on the heap, as the picture's
    std::vector<scan_watch> list;
};

// Each disk's scan and, with --state-dir, how it starts; planned before the
// watchers are set up, since the metrics' first write tells what the state
// files hold.
struct run_plan {
    std::vector<scan_config> cfgs;
    std::vector<disk_start> starts;  // one per configuration; none without --state-dir
};

void set_up_watchers(run_watchers& w, const run_settings& settings, run_streams& out, int argc, char** argv,
                     time_t now, const run_plan& plan)
{
    w.summary = summary_outputs{out.log.f, out.summary.f, out.xml.fxml};
    w.email = email_watcher{settings.email, out.log.f};
    w.email.settings.alsoIn = where_faults_are(settings, out);
    w.list.push_back(summary_watch(&w.summary));
    w.list.push_back(email_watch(&w.email));
    if (!settings.mapfileDir.empty()) {
        w.mapfiles = mapfile_watcher{settings.mapfileDir, command_text(argc, argv), out.log.f, {}, 0, false};
        w.list.push_back(mapfile_watch(&w.mapfiles));
    }
    if (!settings.plotDir.empty()) {
        w.plot = std::make_unique<plot_watcher>();
        w.plot->dir = settings.plotDir;
        w.plot->flog = out.log.f;
        w.list.push_back(plot_watch(w.plot.get()));
    }
    if (!settings.metricsFile.empty()) {
        w.metrics = metrics_writer{settings.metricsFile, out.log.f, {}, -1, 0, false};
        for (size_t i = 0; i < plan.starts.size(); i++) {
            metrics_last_scan(w.metrics.m, plan.cfgs[i].diskname, plan.starts[i].lastEnded);
        }
        metrics_run_start(&w.metrics, now);
        w.list.push_back(metrics_watch(&w.metrics));
    }
    if (!settings.stateDir.empty()) {
        // Last but the stream check: it hands a resumed scan's data to the watchers above.
        w.state = std::make_unique<state_watcher>();
        w.state->dir = settings.stateDir;
        w.state->flog = out.log.f;
        w.state->mapfiles = settings.mapfileDir.empty() ? nullptr : &w.mapfiles;
        w.state->metrics = settings.metricsFile.empty() ? nullptr : &w.metrics;
        w.state->plot = w.plot.get();
        w.list.push_back(state_watch(w.state.get()));
    }
    scan_watch check;
    check.ctx = &out;
    check.step = [](void* ctx, const scan_state&, const step_state&) { check_streams(*(run_streams*)ctx); };
    check.end = [](void* ctx, const scan_config&, const scan_state&, bool) { check_streams(*(run_streams*)ctx); };
    w.list.push_back(check);
}

std::vector<scan_config> scan_configs(const disk_list& disks, const run_settings& settings)
{
    uint64_t totalSize = total_size(disks);
    std::vector<scan_config> cfgs;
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
        cfgs.push_back(cfg);
    }
    return cfgs;
}

run_plan plan_run(const disk_list& disks, const run_settings& settings, FILE* flog)
{
    run_plan plan;
    plan.cfgs = scan_configs(disks, settings);
    if (!settings.stateDir.empty()) {
        plan.starts = plan_disk_starts(system_disk_io(), plan.cfgs, settings.stateDir, settings.resumeOnly, flog);
    }
    return plan;
}

// Readies the state watcher for a disk; false when the disk is skipped.
bool take_start(state_watcher& w, const disk_start& d, scan_resume* resume)
{
    w.identity = d.identity;
    w.resumed = nullptr;
    w.previous = d.lastEnded;
    if (d.kind == disk_start_kind::skip || d.kind == disk_start_kind::ended) {
        return false;
    }
    if (d.kind == disk_start_kind::resume) {
        w.resumed = &d.saved;
        *resume = resume_of(d.saved);
    }
    return true;
}

// Scans every disk in turn, until a signal stops the run; the count of those
// that could not be scanned.
int scan_all(const run_plan& plan, const run_streams& out, const run_watchers& watchers, progress_line& progress,
             bool* stopped)
{
    scan_env env;
    env.io = &system_disk_io();
    env.log = out.log.f;
    env.summary = out.summary.f;
    env.progress = &progress;
    env.watchers = watchers.list;
    const std::vector<scan_config>& cfgs = plan.cfgs;
    const std::vector<disk_start>& starts = plan.starts;
    int unscanned = 0;
    for (size_t i = 0; i < cfgs.size(); i++) {
        scan_resume resume;
        env.resume = nullptr;
        if (watchers.state && !take_start(*watchers.state, starts[i], &resume)) {
            if (starts[i].kind == disk_start_kind::ended && out.xml.fxml != nullptr) {
                // Its summary line is in the file from the run that scanned it; this
                // run's XML file replaces that run's, so the record goes in again.
                write_xml_record(out.xml.fxml, cfgs[i], starts[i].saved.result);
            }
            continue;
        }
        env.resume = watchers.state && starts[i].kind == disk_start_kind::resume ? &resume : nullptr;
        scan_result result;
        scan_end e = scan_disk(env, cfgs[i], &result);
        if (e == scan_end::stopped) {
            *stopped = true;
            break;
        }
        if (e != scan_end::reported) {
            unscanned++;
        }
    }
    return unscanned;
}

// A signal stopped the run: the summary file holds only whole scans' lines,
// the XML file is not made from a part of the run, the metrics say the run
// is over; then the process ends by the signal that stopped it.
[[noreturn]] void end_stopped(run_streams& out, run_watchers& watchers, const run_settings& settings)
{
    check_streams(out);
    out_close(&out.summary);
    xml_results_abandon(&out.xml);
    if (!settings.metricsFile.empty()) {
        metrics_run_end(&watchers.metrics);
    }
    out_close(&out.log);
    end_by_stop_signal();
}

// Closes every output; whether all of them got what they were given.
bool close_outputs(run_streams& out, run_watchers& watchers, const run_settings& settings, bool anyScanned)
{
    check_streams(out);
    bool whole = out.log.firstError == 0 && out.summary.firstError == 0;
    out_close(&out.summary);
    if (anyScanned) {
        whole = xml_results_finish(&out.xml, out.log.f) && whole;
    } else {
        xml_results_abandon(&out.xml);
    }
    if (!settings.metricsFile.empty()) {
        metrics_run_end(&watchers.metrics);
        whole = whole && !watchers.metrics.failing;
    }
    whole = whole && !watchers.mapfiles.lost && !(watchers.plot && watchers.plot->lost) &&
            !(watchers.state && watchers.state->lost);
    out_close(&out.log);
    return whole;
}

// The usage text, after the line that says what was wrong, if anything.
int usage(const char* argv0, const command_line& cmd)
{
    fputs(cmd.message.c_str(), stderr);
    fputs(usage_text(argv0, cmd.settings).c_str(), stderr);
    return kSetupFailed;
}

} // namespace

int run_main(int argc, char** argv)
{
    setbuf(stdout, nullptr);
    setbuf(stderr, nullptr);

    command_line cmd = parse_command_line(argc, argv);
    if (cmd.end == parse_end::bad_value) {
        fputs(cmd.message.c_str(), stderr);
        return kSetupFailed;
    }
    if (cmd.end == parse_end::version) {
        fputs(version_text().c_str(), stdout);
        return kAllScanned;
    }
    if (cmd.end == parse_end::usage) {
        // Before any action: a line that cannot be read whole opens no file and no disk.
        return usage(argv[0], cmd);
    }
    const run_settings& settings = cmd.settings;
    if (cmd.end == parse_end::run && !settings.statusDir.empty()) {
        return status_main(settings.statusDir.c_str(), settings.statusJson, stdout, stderr);
    }
    if (cmd.end == parse_end::run && settings.resumeOnly && settings.stateDir.empty()) {
        // Without states to go by it would scan every disk anew, the opposite of what it asks.
        fputs("Option '--resume-only' needs --state-dir\n", stderr);
        return kSetupFailed;
    }
    if (cmd.end == parse_end::run && settings.statusJson) {
        // Else a script asking for the states would start a scan of whatever it named.
        fputs("Option '--json' needs --status\n", stderr);
        return kSetupFailed;
    }
    if (cmd.end == parse_end::run && !output_places_writable(settings)) {
        return kSetupFailed;
    }
    run_streams out;
    out_stdout(&out.log);
    if (settings.logToStdout) {
        // A copy that no one reads any more must not end the scan.
        signal(SIGPIPE, SIG_IGN);
        out.log.copyToStdout = true;
    }
    disk_list disks;
    int unscanned = 0;
    for (const cmd_action& a : cmd.actions) {
        if (!carry_out(a, out, disks, &unscanned)) {
            return kSetupFailed;
        }
    }
    if (settings.doIonice && !lower_io_priority()) {
        return kSetupFailed;
    }

    progress_line progress;
    progress.shown = settings.doProgress || out.log.terminal;
    // A file or a pipe gets whole lines; only a terminal can rewrite one in place.
    progress.end = out.log.terminal ? '\r' : '\n';
    time_t now = time(nullptr);
    write_run_line(out, now, total_size(disks), settings);
    run_plan plan = plan_run(disks, settings, out.log.f);
    run_watchers watchers;
    set_up_watchers(watchers, settings, out, argc, argv, now, plan);
    if (!settings.stateDir.empty()) {
        // Only where the scans can be taken up again is a stop worth waiting for.
        stop_signals_install();
    }
    bool stopped = false;
    int failedScans = scan_all(plan, out, watchers, progress, &stopped);
    bool anyScanned = (int)disks.disks.size() > failedScans;
    unscanned += failedScans;
    if (stopped) {
        end_stopped(out, watchers, settings);
    }
    bool whole = close_outputs(out, watchers, settings, anyScanned);
    if (unscanned > 0) {
        return kNotScanned;
    }
    return whole ? kAllScanned : kOutputLost;
}
