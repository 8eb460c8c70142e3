#include "run/run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <vector>

#include "report/mapfile.h"
#include "report/metrics.h"
#include "report/xml.h"
#include "run/cmdline.h"
#include "run/disk_list.h"
#include "run/prims.h"
#include "run/settings.h"
#include "scan/scan.h"

int time_share(int cycleTime, uint64_t size, uint64_t totalSize)
{
    double portion = (double)size / (double)totalSize;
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

[[noreturn]] void usage(const char* argv0, const run_settings& settings)
{
    fputs(usage_text(argv0, settings).c_str(), stderr);
    exit(1);
}

[[noreturn]] void fatal_open(const char* what, const std::string& name)
{
    int err = errno;
    fprintf(stderr, "Cannot open %s file '%s', errno %d (%s)\n", what, name.c_str(), err, strerror(err));
    exit(1);
}

FILE* open_unbuffered(const std::string& name, const char* mode)
{
    FILE* f = fopen(name.c_str(), mode);
    if (f != nullptr) {
        setbuf(f, nullptr);
    }
    return f;
}

void carry_out(const cmd_action& a, run_streams& out, disk_list& disks)
{
    switch (a.kind) {
    case cmd_kind::open_log_write:
        // Keep the previous run's log one generation back.
        rename(a.name.c_str(), (a.name + ".old").c_str());
        out.flog = open_unbuffered(a.name, "w");
        if (out.flog == nullptr) {
            fatal_open("log", a.name);
        }
        break;
    case cmd_kind::open_log_append:
        out.flog = open_unbuffered(a.name, "a");
        if (out.flog == nullptr) {
            fatal_open("log", a.name);
        }
        break;
    case cmd_kind::open_summary:
        out.fsummary = open_unbuffered(a.name, "a");
        if (out.fsummary == nullptr) {
            fatal_open("summary", a.name);
        }
        break;
    case cmd_kind::open_xml:
        if (!xml_results_open(&out.xml, a.name.c_str())) {
            fatal_open("xml", out.xml.xmlFilenameTmp);
        }
        break;
    case cmd_kind::add_disk:
        disks.add(out.flog, a.name.c_str(), a.sizeMiB, a.offsetMiB);
        break;
    }
}

// The idle class: the scan then reads only when no one else wants the disk.
void lower_io_priority()
{
    int status = ioprio_set(IOPRIO_WHO_PROCESS, 0, IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT);
    if (status != 0) {
        int err = errno;
        fprintf(stderr, "Cannot ionice: ioprio_set() status %d, errno %d (%s)\n", status, err, strerror(err));
        exit(1);
    }
}

void write_run_line(const run_streams& out, time_t now, uint64_t totalSize, const run_settings& settings)
{
    char nowText[1024];
    xctime(&now, nowText, sizeof nowText);
    std::string line = std::string(nowText) + ": " + run_line_text(totalSize, settings.readsize, settings.cycleTime) + "\n";
    fputs(line.c_str(), out.flog);
    if (out.fsummary != nullptr) {
        fputs(line.c_str(), out.fsummary);
    }
}

void apply_settings(const run_settings& s)
{
    gSlowReadTime = s.slowReadTime;
    gExtremelySlowReadTime = s.extremelySlowReadTime;
    gTooManyIOerrors = s.tooManyIOerrors;
    gDoEmailAlways = s.emailAlways;
    gDoEmailUnhappy = s.emailUnhappy;
    gDoEmailError = s.emailError;
    gEmailAddress = s.emailAddress;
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
    apply_settings(settings);

    run_streams out;
    disk_list disks;
    for (const cmd_action& a : cmd.actions) {
        carry_out(a, out, disks);
    }
    if (cmd.end == parse_end::usage) {
        usage(argv[0], settings);
    }

    if (settings.doIonice) {
        lower_io_priority();
    }
    if (isatty(fileno(out.flog))) {
        settings.doProgress = true;
    }

    uint64_t totalSize = 0;
    for (const disk_info& d : disks.disks) {
        totalSize += d.size;
    }
    time_t now = time(nullptr);
    write_run_line(out, now, totalSize, settings);

    // Outputs beyond the log and the reports watch every scan.
    std::vector<scan_watch> watchers;
    mapfile_watcher mapfiles{settings.mapfileDir, command_text(argc, argv), out.flog, {}, 0};
    if (!settings.mapfileDir.empty()) {
        watchers.push_back(mapfile_watch(&mapfiles));
    }
    metrics_writer metrics{settings.metricsFile, out.flog, {}, -1, 0, false};
    if (!settings.metricsFile.empty()) {
        metrics_run_start(&metrics, now);
        watchers.push_back(metrics_watch(&metrics));
    }

    for (disk_info& d : disks.disks) {
        int t = time_share(settings.cycleTime, d.size, totalSize);
        d.retvalue = scrub_disk_io(system_disk_io(), watchers.data(), (int)watchers.size(), out.flog, out.fsummary,
                                   out.xml.fxml, settings.doProgress, d.name.c_str(), d.offset, d.size,
                                   (uint64_t)settings.readsize, t);
    }

    if (out.fsummary != nullptr) {
        fclose(out.fsummary);
    }
    xml_results_finish(&out.xml, out.flog);
    if (!settings.metricsFile.empty()) {
        metrics_run_end(&metrics);
    }
    fclose(out.flog);
    return 0;
}
