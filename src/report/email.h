// The e-mail report of one disk's scan, handed to the system's mail program.
#pragma once

#include "scan/scan.h"

// Sends the report when a recipient is set and the counts and settings call for it.
void report_email(const scan_state& s, const char* diskname);
