// SPDX-License-Identifier: MIT
// What a finished scan leaves behind in words: the timestamped summary line
// and its XML record.
#pragma once

#include <cstdio>
#include <string>

#include "scan/scan.h"

// The summary text, without timestamp or line feed.
std::string summary_text(const scan_config& cfg, const scan_result& r);

// The whole <disk> record, ending in a line feed.
// The whole <disk> record, ending in a line feed; extra (whole elements) goes last.
std::string xml_record(const scan_config& cfg, const scan_result& r, const char* hostname,
                       const std::string& extra = "");

// The record, with the host's name, into the XML file in one write, so it
// reaches the file whole as soon as the disk is done.
void write_xml_record(FILE* xml, const std::string& host, const scan_config& cfg, const scan_result& r,
                      const std::string& extra = "");

// Where the summary line and the record go; summary and xml may be null.
struct summary_outputs {
    FILE* log = nullptr;
    FILE* summary = nullptr;
    FILE* xml = nullptr;
    std::string host;  // the machine's name in the XML record
};

// The watcher that writes the summary line to the log, has the scan owe it
// to the summary file (scan_record::owed), and writes the record to the XML
// file, as each scan reaches its end.
scan_watch summary_watch(const summary_outputs* out);
