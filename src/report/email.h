// The e-mail report of one disk's scan, handed to the system's mail program.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "scan/scan.h"

// When reports go out: the recipient and the three switches of the command line.
struct email_settings {
    std::string address;  // empty: never
    bool always = false;
    bool unhappy = true;  // slow reads call for a report
    bool error = true;    // unreadable areas or a give-up call for a report
};

// The settings as the command line left them.
email_settings current_email_settings();

// Whether a scan with these counts is reported under these settings.
bool email_due(int countSlow, int countUnreadable, int countAborted, const email_settings& e);

// "vorsk HOST:DISK - N unreadable, N slow", with ", aborted" after a give-up.
std::string email_subject(const scan_state& s, const char* hostname, const char* diskname);

// The report text of a finished scan (rates and nowText already worked out).
std::string email_body(const scan_state& s, const char* hostname, const char* diskname);

// Starts argv[0] through PATH without a shell, feeds input on its standard
// input and waits for it to end. True when it read the whole input and exited
// with status 0; otherwise false with the reason in *why.
bool pipe_to_program(const std::vector<std::string>& argv, const std::string& input, std::string* why);

// Sends the report when a recipient is set and the counts and settings call
// for it. A report that cannot be handed over is dropped with one line to flog.
void report_email(const scan_state& s, const char* diskname, FILE* flog);
