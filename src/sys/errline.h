// SPDX-License-Identifier: MIT
// The errno part of a message, spelled one way for messages about disks and
// scans and another for the run's own set-up failures, as their readers
// (people and log scrapers) have always seen them.
#pragma once

#include <string>

// "errno: N (TEXT)"
std::string errno_text(int err);

// "errno N (TEXT)"
std::string setup_errno_text(int err);

// The log line of a disk that could not be opened, line feed included.
std::string open_failure_line(const std::string& diskname, int err);

// The log line of a name that opened as something other than a block device
// or a regular file (a FIFO, a character device, a folder), line feed included.
std::string not_a_disk_line(const std::string& diskname);
