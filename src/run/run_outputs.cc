// SPDX-License-Identifier: MIT
#include "run/run_outputs.h"

#include <cstdio>

#include "sys/clock.h"
#include "sys/device.h"
#include "sys/errline.h"
#include "run/run.h"
#include "sys/replace_file.h"
#include "sys/text.h"
#include "sys/units.h"

namespace {

// Tells why an output could not be opened, when err says it could not; whether it was.
bool opened_or_told(const run_streams& out, int err, const char* what, const std::string& name)
{
    if (err == 0) {
        return true;
    }
    fprintf(out.err, "Cannot open %s file '%s', %s\n", what, shown_name(name).c_str(),
            setup_errno_text(err).c_str());
    return false;
}

// Tells, once per stream, that a write to it failed: on standard error, and
// in the log while the log itself still takes lines.
void tell_lost(run_streams& out, out_file& o, const char* what)
{
    if (o.f == nullptr || o.lost == 0 || o.told) {
        return;
    }
    o.told = true;
    std::string place =
        o.name.empty() ? std::string("the log on standard output") : what + (" '" + shown_name(o.name) + "'");
    std::string line = "Cannot write " + place + ", " + setup_errno_text(o.lost) +
                       ": its lines from here on are lost\n";
    bool inLog = &o != &out.log && out.log.lost == 0;
    if (!inLog || !out.log.copyToStdout) {
        fputs(line.c_str(), out.err);
    }
    if (inLog) {
        fputs(line.c_str(), out.log.f);
    }
}

} // namespace

bool log_off_stdout(const run_streams& out)
{
    return !out.log.name.empty() && !out.log.copyToStdout;
}

// Opens what the action names, or adds its disk. False after telling why an
// output could not be opened.
bool carry_out(const cmd_action& a, const world_seams& world, run_streams& out, disk_list& disks)
{
    switch (a.kind) {
    case cmd_kind::open_log_write:
        // Keep the previous run's log one generation back.
        keep_previous(a.name);
        return opened_or_told(out, world.files.open_stream(&out.log, a.name, "w"), "log", a.name);
    case cmd_kind::open_log_append:
        return opened_or_told(out, world.files.open_stream(&out.log, a.name, "a"), "log", a.name);
    case cmd_kind::open_summary:
        return opened_or_told(out, world.files.open_stream(&out.summary, a.name, "a"), "summary", a.name);
    case cmd_kind::open_xml:
        if (int e = xml_results_open(&out.xml, world.files, a.name.c_str()); e == EBUSY) {
            fprintf(out.err, "Cannot open xml file '%s': another run is writing it\n",
                    shown_name(out.xml.xmlFilenameTmp).c_str());
            return false;
        } else {
            return opened_or_told(out, e, "xml", out.xml.xmlFilenameTmp);
        }
    case cmd_kind::add_disk:
        FILE* ferr = log_off_stdout(out) ? out.err : nullptr;
        if (!disks.add(world.disk, out.log.f, ferr, a.name.c_str(), a.sizeMiB, a.offsetMiB)) {
            disks.leftOut.push_back(a.name);
        }
        return true;
    }
    return true;
}

// The folders and files the run writes besides the log, checked before any
// disk is opened, so a week-long scan never ends in "cannot write".
bool output_places_writable(output_port& files, const run_settings& settings, FILE* ferr)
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
        int err = p.dir.empty() ? 0 : files.folder_writable(p.dir);
        if (err != 0) {
            fprintf(ferr, "Cannot write %s '%s', %s\n", p.what, shown_name(p.name).c_str(),
                    setup_errno_text(err).c_str());
            return false;
        }
    }
    return true;
}

// The idle class: the scan then reads only when no one else wants the disk.
bool lower_io_priority(FILE* ferr)
{
    int err = ioprio_set(IOPRIO_WHO_PROCESS, 0, IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT);
    if (err != 0) {
        // The system call's own status, which is -1 whenever it fails.
        fprintf(ferr, "Cannot ionice: ioprio_set() status %d, %s\n", -1, setup_errno_text(err).c_str());
        return false;
    }
    return true;
}

void write_run_line(run_streams& out, time_t now, uint64_t totalSize, const run_settings& settings)
{
    std::string line = ctime_text(now) + ": " + run_line_text(totalSize, settings.stepBytes, settings.scrubTime) + "\n";
    fputs(line.c_str(), out.log.f);
    out.summaryRunLine = line;
}

void summary_run_line(run_streams& out)
{
    if (out.summary.f != nullptr && !out.summaryRunLine.empty()) {
        fputs(out.summaryRunLine.c_str(), out.summary.f);
    }
    out.summaryRunLine.clear();
}

uint64_t total_size(const disk_list& disks)
{
    uint64_t total = 0;
    for (const disk_info& d : disks.disks) {
        total += d.areaEnd;
    }
    return total;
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
        where = "in the summary file '" + shown_name(out.summary.name) + "'";
    }
    if (!settings.mapfileDir.empty()) {
        where += (where.empty() ? "" : ", and ") + std::string("every unreadable area in the map in '") +
                 shown_name(settings.mapfileDir) + "'";
    }
    return where;
}
