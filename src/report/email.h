// SPDX-License-Identifier: MIT
// The e-mail report of one disk's scan, handed to the system's mail program.
#pragma once

#include <cstdio>
#include <string>

#include "scan/scan.h"

// When reports go out: the recipient and the three switches of the command line.
struct email_settings {
    std::string address;  // empty: never
    bool always = false;
    bool unhappy = true;  // slow reads call for a report
    bool error = true;    // unreadable areas or a give-up call for a report
    std::string alsoIn;   // where every fault is found besides the log, for a report that cannot hold them all
    bool atOnce = false;  // a short mail while the scan goes on, at the news (report/news.h)
};

// Whether a scan with these counts is reported under these settings.
bool email_due(const scan_result& r, const email_settings& e);

// "vorsk HOST:DISK - N unreadable, N slow", with ", aborted" after a give-up.
std::string email_subject(const scan_config& cfg, const scan_result& r, const char* hostname);

// The report text of a finished scan.
// The report text of a finished scan. Past the fault lines it keeps, it says
// how many more there were and where they all are: the log, and alsoIn.
// The disk's health paragraph, if any, comes last.
std::string email_body(const scan_config& cfg, const scan_result& r, const char* hostname,
                       const std::string& alsoIn = "", const std::string& health = "");

// Hands the report the record owes (scan_record::owed) to the mail program
// through world, to the address it is owed to (e's where the state is too old
// to say); the debt is cleared once the program took it whole, and kept,
// said on flog, where it did not, a stop cut it off, or there is no address.
mail_outcome send_owed_report(const world_seams& world, scan_record& rec, const email_settings& e, FILE* flog);

// The watcher that has each scan that reached its end owe its report, where
// the counts and settings call for one; the run hands it over once the
// state holds the debt.
struct email_watcher {
    email_settings settings;
};
scan_watch email_watch(const email_watcher* w);
