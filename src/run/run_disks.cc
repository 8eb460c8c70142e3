// SPDX-License-Identifier: MIT
#include "run/run_disks.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "report/email.h"
#include "report/health_render.h"
#include "report/outbox.h"
#include "report/state_watch.h"
#include "report/summary.h"
#include "run/run_health.h"
#include "scan/scan.h"
#include "sys/device.h"
#include "sys/errline.h"
#include "sys/outfile.h"
#include "sys/scan_lock.h"
#include "sys/text.h"

namespace {

// The identity of the disk open on fd into its record; a scan to take up
// that was made on another disk starts afresh, its state kept aside.
disk_identity identity_of(const world_seams& world, int fd)
{
    disk_identity now;
    if (!world.disk.identity(fd, &now)) {
        now = disk_identity{};
    }
    return now;
}

void check_identity(const world_seams& world, int fd, const std::string& stateDir, FILE* flog, disk_start& d)
{
    disk_identity now = identity_of(world, fd);
    if (d.kind == disk_start_kind::resume && !state_on_its_disk(world.files, stateDir, &d.record, now, flog)) {
        d.kind = disk_start_kind::fresh;
    }
    d.record.identity = now;
}

// A disk that cannot be scanned: said in the log and, when standard output
// does not get the log, on standard error, where cron and an operator see it.
void tell_unscanned(const run_streams& out, const std::string& line)
{
    tell_cannot(out.log.f, log_off_stdout(out) ? out.err : nullptr, line);
}

// Where the lock of the disk of identity id lives: one per disk, whatever
// name it is given.
std::string lock_path(const std::string& stateDir, const disk_identity& id)
{
    return stateDir + "/" + scan_lock_name(id);
}

// Keeps a second scan off the disk open in this one (with --state-dir, where
// the locks live): the lock's handle, or -1 when the disk cannot be scanned
// now, said on the log and, when that is a file, on standard error.
int lock_disk(const world_seams& world, const std::string& stateDir, const scan_config& cfg, const disk_identity& id,
              const run_streams& out)
{
    std::string path = lock_path(stateDir, id);
    int holder = 0;
    int handle = world.host.lock_scan(path, &holder);
    if (handle >= 0) {
        return handle;
    }
    int err = -handle;
    char line[1024];
    if (err == EWOULDBLOCK) {
        snprintf(line, sizeof line, "Cannot scan '%s': it is being scanned by process %d (lock '%s')\n",
                 shown_name(cfg.diskname).c_str(), holder, shown_name(path).c_str());
    } else {
        snprintf(line, sizeof line, "Cannot scan '%s': cannot lock '%s', %s\n", shown_name(cfg.diskname).c_str(),
                 shown_name(path).c_str(), errno_text(err).c_str());
    }
    tell_unscanned(out, line);
    return -1;
}

// A scan taken up keeps the time it was given, and so its deadline, whatever
// share of the time this command line would give it.
scan_config kept_deadline(const scan_config& cfg, const scan_record& rec, FILE* flog)
{
    scan_config kept = cfg;
    if (rec.allottedTime != cfg.allottedTime) {
        fprintf(flog, "Keeping the allocated time of the scan of '%s', %lld sec; this run would give it %lld sec\n",
                shown_name(cfg.diskname).c_str(), (long long)rec.allottedTime, (long long)cfg.allottedTime);
        kept.allottedTime = rec.allottedTime;
    }
    return kept;
}

// The disk opened for its scan, or -1 after telling why it cannot be.
// Something else may have taken the disk's name since it was added, and a
// FIFO would wait for ever.
int open_to_scan(const world_seams& world, const std::string& diskname, const run_streams& out)
{
    int fd = world.disk.open(diskname.c_str());
    if (fd >= 0 && world.disk.scannable(fd)) {
        return fd;
    }
    std::string line = fd < 0 ? open_failure_line(diskname, -fd) : not_a_disk_line(diskname);
    if (fd >= 0) {
        world.disk.close(fd);
    }
    tell_unscanned(out, line);
    return -1;
}

// What a run owes the summary file and the mail program for this disk's
// scan, delivered: the lines the summary file does not hold since the save
// that owed them (a run killed after it had written them owes them still),
// then the report. Saved again once anything went out, or where the last
// save still owes what the scan itself delivered since (a state that owes
// lines long delivered would add them again once the file was rotated); a
// report the mail program did not take stays owed to the next run.
void settle_owed(const world_seams& world, const run_settings& settings, run_streams& out, run_watchers& watchers,
                 scan_record& rec, bool savedOwing)
{
    owed_outputs& o = rec.owed;
    owed_outputs before = o;
    if (!o.lines.empty() && o.linesFrom >= 0 && out_holds(&out.summary, o.linesFrom, o.lines)) {
        o.lines.clear();
        o.linesFrom = -1;
    }
    outbox_send_lines(out.summary.f, rec, SIZE_MAX);
    send_owed_news(world, rec, out.log.f);
    send_owed_report(world, rec, watchers.email.settings, out.log.f);
    if (!settings.stateDir.empty() && (savedOwing || !(o == before))) {
        state_save(&watchers.state, rec);
    }
}

// The record whose scan still owes something to the outputs, before this
// run scans the disk: the one it takes up or that ended, or the one a new
// scan replaces.
scan_record* owing(disk_start& d)
{
    scan_record* r = d.kind == disk_start_kind::fresh ? (d.earlier ? &*d.earlier : nullptr) : &d.record;
    return r != nullptr && r->owed.any() ? r : nullptr;
}

// A disk this run does not scan, whose earlier scan still owes something:
// opened and locked only to deliver it. A disk that does not open, or that
// another run is scanning now, keeps it owed, without a word: that run, or
// the next, delivers it.
void settle_unscanned(const world_seams& world, const run_settings& settings, run_streams& out, run_watchers& watchers,
                      const scan_config& cfg, scan_record& rec)
{
    int fd = world.disk.open(cfg.diskname.c_str());
    if (fd < 0) {
        return;
    }
    int holder = 0;
    int lock = world.host.lock_scan(lock_path(settings.stateDir, identity_of(world, fd)), &holder);
    if (lock >= 0) {
        settle_owed(world, settings, out, watchers, rec, false);
        world.host.unlock_scan(lock);
    }
    world.disk.close(fd);
}

// A disk this run does not scan: what its scan still owes, delivered (under
// LOCK where the run holds it already), and the record of a scan that ended
// in the run taken up, into this run's XML file.
void leave_unscanned(const world_seams& world, const run_settings& settings, run_streams& out, run_watchers& watchers,
                     const scan_config& cfg, disk_start& d, int lock)
{
    if (scan_record* r = owing(d); r != nullptr && world.clock.stop_requested() == 0) {
        if (lock >= 0) {
            settle_owed(world, settings, out, watchers, *r, false);
        } else {
            settle_unscanned(world, settings, out, watchers, cfg, *r);
        }
    }
    if (d.kind == disk_start_kind::ended && out.xml.fxml != nullptr) {
        // Its summary line is in the file from the run that scanned it; this
        // run's XML file replaces that run's, so the record goes in again.
        write_xml_record(out.xml.fxml, watchers.summary.host, cfg, d.record.result, health_xml(d.record.health));
    }
}

// Whether the run scans a disk after the i-th.
bool later_scans(const run_plan& plan, size_t i)
{
    for (size_t j = i + 1; j < plan.starts.size(); j++) {
        if (plan.starts[j].kind == disk_start_kind::fresh || plan.starts[j].kind == disk_start_kind::resume) {
            return true;
        }
    }
    return false;
}

// Where a disk stands once its lock is asked for.
enum class lock_result { scan, unscanned, left };

// With --state-dir: the disk's lock, taken before its state is acted on, as
// another run may be scanning this disk now; under it, the disk's start
// planned again from its state as it is now. A disk left unscanned is closed
// and its lock let go.
lock_result lock_to_scan(const world_seams& world, const run_settings& settings, run_streams& out,
                         run_watchers& watchers, const scan_config& cfg, disk_start& d, int fd, int* lock)
{
    disk_identity id = identity_of(world, fd);
    *lock = lock_disk(world, settings.stateDir, cfg, id, out);
    if (*lock < 0) {
        world.disk.close(fd);
        return lock_result::unscanned;
    }
    replan_locked(world.files, settings.stateDir, cfg, settings.resumeOnly, d, out.log.f);
    take_up_other_name(world.files, settings.stateDir, cfg, id, d, out.log.f);
    if (d.kind == disk_start_kind::skip || d.kind == disk_start_kind::ended) {
        leave_unscanned(world, settings, out, watchers, cfg, d, *lock);
        world.host.unlock_scan(*lock);
        world.disk.close(fd);
        return lock_result::left;
    }
    return lock_result::scan;
}

// The scan of a disk open on fd (and locked, where the run locks), with what
// its earlier scan still owed delivered first and its own delivered after.
scan_end scan_opened(const world_seams& world, const run_settings& settings, run_streams& out,
                     run_watchers& watchers, const scan_env& env, health_reader& health, const scan_config& cfg,
                     disk_start& d, int fd, bool runGoesOn)
{
    check_identity(world, fd, settings.stateDir, out.log.f, d);
    if (scan_record* r = owing(d)) {
        settle_owed(world, settings, out, watchers, *r, false);
    }
    if (world.clock.stop_requested() != 0) {
        world.disk.close(fd);
        return scan_end::stopped;
    }
    d.record.runGoesOn = runGoesOn;
    summary_run_line(out);
    scan_start start = d.kind == disk_start_kind::resume ? scan_start::resume : scan_start::fresh;
    health_before(health, cfg.diskname, d.record, start == scan_start::resume);
    const scan_config scanned = start == scan_start::resume ? kept_deadline(cfg, d.record, out.log.f) : cfg;
    scan_end e = scan_disk(env, scanned, fd, &d.record, start);
    if (e == scan_end::reported) {
        health_after(health, scanned, d.record);
    }
    notify_end(watchers.list, scanned, d.record, e == scan_end::reported);
    if (e == scan_end::reported) {
        // Its last save owed the summary line, which the outbox has since delivered.
        settle_owed(world, settings, out, watchers, d.record, true);
    }
    return e;
}

} // namespace

run_count scan_all(const world_seams& world, run_plan& plan, const run_settings& settings, run_streams& out,
                   run_watchers& watchers, progress_line& progress)
{
    scan_env env;
    env.world = &world;
    env.log = out.log.f;
    env.linesOwed = out.summary.f != nullptr;
    env.progress = &progress;
    env.watchers = watchers.list;
    health_reader health{.world = &world, .log = out.log.f, .on = settings.doSmart, .program = settings.smartctl};
    watchers.news.readHealth = health_during;
    watchers.news.healthCtx = &health;
    run_count n;
    for (size_t i = 0; i < plan.cfgs.size() && !n.stopped; i++) {
        const scan_config& cfg = plan.cfgs[i];
        disk_start& d = plan.starts[i];
        if (d.kind == disk_start_kind::skip || d.kind == disk_start_kind::ended) {
            leave_unscanned(world, settings, out, watchers, cfg, d, -1);
            continue;
        }
        int fd = open_to_scan(world, cfg.diskname, out);
        if (fd < 0) {
            n.unscanned++;
            continue;
        }
        int lock = -1;
        if (!settings.stateDir.empty()) {
            lock_result l = lock_to_scan(world, settings, out, watchers, cfg, d, fd, &lock);
            if (l != lock_result::scan) {
                n.unscanned += l == lock_result::unscanned ? 1 : 0;
                continue;
            }
        }
        scan_end e = scan_opened(world, settings, out, watchers, env, health, cfg, d, fd, later_scans(plan, i));
        if (lock >= 0) {
            world.host.unlock_scan(lock);
        }
        // A stop after a scan reported ends the run at the next disk's start,
        // or with this run's results whole where this was the last.
        n.stopped = e == scan_end::stopped;
        if (e != scan_end::stopped) {
            (e == scan_end::reported ? n.reported : n.unscanned)++;
        }
        if (e == scan_end::reported && (d.record.result.countUnreadable > 0 || d.record.result.countGiveUps > 0)) {
            n.faulty++;
        }
    }
    return n;
}
