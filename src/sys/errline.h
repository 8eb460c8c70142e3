// SPDX-License-Identifier: MIT
// How a failure of the system is passed on, and how a message words it.
//
// Every function of sys/ that can fail gives its errno back, taken once right
// after the call that failed; nothing above sys/ reads errno (a log line
// written in between may already have changed it):
// - one that only succeeds or fails gives an int: 0, or the errno;
// - one that gives a descriptor, an offset, a count or a size gives it, or
//   -errno (never -1 with errno set);
// - where a refusal also has words (another user's link), *why holds them
//   beside that same result.
//
// The errno part of a message is spelled one way for messages about disks and
// scans and another for the run's own set-up failures, as their readers
// (people and log scrapers) have always seen them; these two are the only
// places that spell them.
#pragma once

#include <cstdio>
#include <string>

// What keeps a disk or the run from going on, said in the log and, where err
// is not null (the log is a file nobody watches), on standard error too.
void tell_cannot(FILE* log, FILE* err, const std::string& line);

// "errno: N (TEXT)"
std::string errno_text(int err);

// "errno N (TEXT)"
std::string setup_errno_text(int err);

// The log line of a disk that could not be opened, line feed included.
std::string open_failure_line(const std::string& diskname, int err);

// The log line of a name that opened as something other than a block device
// or a regular file (a FIFO, a character device, a folder), line feed included.
std::string not_a_disk_line(const std::string& diskname);
