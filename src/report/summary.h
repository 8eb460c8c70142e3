// What a finished scan leaves behind: its overall rates, the timestamped
// summary line and its XML record.
#pragma once

#include <cstdio>
#include <string>

#include "scan/scan.h"

// The data rate while reading: the steps' rated bytes over their durations.
inline double average_rate(const scan_state& s)
{
    return s.xcountbytes / s.xcounttime;
}

// Works out aveRate and effRate and puts the end's timestamp in nowText.
void finish_rates(scan_state& s);

// The summary text, without timestamp or line feed.
std::string summary_text(const scan_state& s, const char* diskname);

// The whole <disk> record, ending in a line feed.
std::string xml_record(const scan_state& s, const char* hostname, const char* diskname);

// The host name for reports; empty when the system cannot tell it.
std::string host_name();

// Summary line to the log and the summary file, then the record to the XML file.
void report_summary(scan_state& s, const char* diskname, FILE* flog, FILE* fsummary, FILE* fxml);
