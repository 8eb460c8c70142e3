// SPDX-License-Identifier: MIT
// The run's outputs: the log, summary and XML streams, the places checked
// before any disk, and the lines that tell a stream lost.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "report/xml.h"
#include "run/cmdline.h"
#include "run/disk_list.h"
#include "run/settings.h"
#include "sys/world.h"
#include "sys/outfile.h"

struct run_streams {
    out_file log;
    out_file summary;  // f is null without --summary
    xml_results xml;
    // The run line, kept from the summary file until a disk's scan begins: a
    // run that scans nothing leaves the file as it was, so its last line
    // stays the latest scan's.
    std::string summaryRunLine;
    // Where a result that cannot reach its file is told: the log, and
    // standard error too when the log is a file.
    FILE* failures = nullptr;
    // The run's standard error, where what keeps it from going on is said.
    FILE* err = nullptr;
    // On every way out, a run that ends early included.
    ~run_streams()
    {
        if (failures != nullptr) {
            fclose(failures);
        }
        out_close(&summary);
        out_close(&log);
    }
};

// Where a result that cannot reach its file is told (the log alone when the
// tee could not be made).
inline FILE* failure_stream(const run_streams& out)
{
    return out.failures != nullptr ? out.failures : out.log.f;
}

// Whether the log's lines miss standard output: it goes to a file, and
// without --log-stdout. What keeps a run from going on is then said on
// standard error too, where cron and an operator see it; with the copy on
// standard output a service's journal would get it twice.
bool log_off_stdout(const run_streams& out);

// Opens what the action names, or adds its disk. False after telling why an
// output could not be opened.
bool carry_out(const cmd_action& a, const world_seams& world, run_streams& out, disk_list& disks);

// The folders and files the run writes besides the log, checked before any
// disk is opened, so a week-long scan never ends in "cannot write".
bool output_places_writable(output_port& files, const run_settings& settings, FILE* ferr);

// The idle class: the scan then reads only when no one else wants the disk.
bool lower_io_priority(FILE* ferr);

void write_run_line(run_streams& out, time_t now, uint64_t totalSize, const run_settings& settings);

// A disk's scan begins: the run line goes to the summary file, once.
void summary_run_line(run_streams& out);

uint64_t total_size(const disk_list& disks);

void check_streams(run_streams& out);

// Where every fault line of a scan can be read besides the log.
std::string where_faults_are(const run_settings& settings, const run_streams& out);
