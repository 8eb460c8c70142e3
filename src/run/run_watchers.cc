// SPDX-License-Identifier: MIT
#include "run/run_watchers.h"

#include "report/state.h"

namespace {

// What the metrics' first write tells before any scan: every disk of the run,
// and with --state-dir how each one's last scan ended.
void run_metrics_at_start(run_metrics& m, const run_settings& settings, const run_plan& plan)
{
    // The order here matters only in that scanned disks are registered before those left out; the
    // metrics watcher must not have made its first write yet, since that write is meant to carry
    // all of this.
    m.overdueSeconds = settings.overdueSeconds;
    for (const scan_config& cfg : plan.cfgs) {
        metrics_run_device(m, cfg.diskname);
    }
    for (const std::string& name : plan.leftOut) {
        metrics_run_device(m, name);
    }
    if (!settings.stateDir.empty()) {
        // The two lists run in parallel: starts[i] holds the last ended scan of the disk in
        // cfgs[i], so cfgs needs at least as many entries as starts.
        for (size_t i = 0; i < plan.starts.size(); i++) {
            metrics_last_scan(m, plan.cfgs[i].diskname, plan.starts[i].lastEnded);
        }
    }
    // A disk that died keeps its last scan's series (and the alerts on
    // them), beside one saying it could not be opened.
    for (const std::string& name : plan.leftOut) {
        // A fresh record for each name, so nothing carries over from the disk before. Without a
        // state folder, or when the peek fails, the metrics get no last scan and a written time of
        // 0.
        scan_record saved;
        bool known = !settings.stateDir.empty() && state_peek(settings.stateDir, name, &saved);
        metrics_disk_unavailable(m, name, known ? last_ended_scan(saved) : std::nullopt, known ? saved.written : 0);
    }
}

} // namespace

// Fills the members of w and lists them in the order they are to be called. The watchers are
// handed addresses inside w, and some also point into out and world, so all three must stay in
// place while the list is in use.
void set_up_watchers(run_watchers& w, const run_settings& settings, run_streams& out, const world_seams& world,
                     int argc, char** argv, time_t now, const run_plan& plan)
{
    const std::string host = world.host.host_name();
    w.summary = summary_outputs{.log = out.log.f, .summary = out.summary.f, .xml = out.xml.fxml, .host = host};
    w.email = email_watcher{.settings = settings.email};
    // Built from the summary stream and the map folder, so the summary file must already be open
    // or the text leaves it out.
    w.email.settings.alsoIn = where_faults_are(settings, out);
    w.list.push_back(summary_watch(&w.summary));
    w.list.push_back(email_watch(&w.email));
    FILE* failures = failure_stream(out);
    if (!settings.mapfileDir.empty()) {
        w.mapfiles = mapfile_watcher{.dir = settings.mapfileDir, .files = &world.files,
                                     .commandLine = command_text(argc, argv), .flog = failures};
        w.list.push_back(mapfile_watch(&w.mapfiles));
    }
    if (!settings.plotDir.empty()) {
        w.plot = plot_watcher{.dir = settings.plotDir, .files = &world.files, .host = host, .flog = failures};
        w.list.push_back(plot_watch(&w.plot));
    }
    // The news watcher takes the addresses of w.state and w.metrics before either is filled in.
    // That works because both are later assigned in place, under the same conditions that decide
    // here between an address and null.
    if (settings.email.atOnce && !settings.email.address.empty()) {
        // Its health readings come from the run, which sets them up per disk (run/run_disks.cc).
        w.news = news_watcher{.settings = settings.email, .world = &world, .flog = failures,
                              .state = settings.stateDir.empty() ? nullptr : &w.state,
                              .metrics = settings.metricsFile.empty() ? nullptr : &w.metrics};
        w.list.push_back(news_watch(&w.news));
    }
    if (!settings.metricsFile.empty()) {
        w.metrics = metrics_writer{.path = settings.metricsFile, .files = &world.files, .flog = failures, .m = {}};
        // The disks go into the metrics before the run start is told, so that the first write
        // already lists them.
        run_metrics_at_start(w.metrics.m, settings, plan);
        metrics_run_start(&w.metrics, now);
        w.list.push_back(metrics_watch(&w.metrics));
    }
    if (!settings.stateDir.empty()) {
        w.state = state_watcher{.dir = settings.stateDir, .flog = failures, .clock = &world.clock,
                                .files = &world.files, .summary = &out.summary};
        w.list.push_back(state_watch(&w.state));
    }
    w.lines = outbox{.summary = out.summary.f, .state = settings.stateDir.empty() ? nullptr : &w.state};
    w.list.push_back(outbox_watch(&w.lines));
    // Last in the list, so a write that failed in an earlier watcher is noticed in the same step
    // or at the same scan's end.
    scan_watch check;
    check.ctx = &out;
    check.step = [](void* ctx, const scan_state&, const step_state&) { check_streams(*(run_streams*)ctx); };
    check.end = [](void* ctx, const scan_config&, scan_record&, bool) { check_streams(*(run_streams*)ctx); };
    w.list.push_back(check);
}
