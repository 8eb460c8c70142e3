// SPDX-License-Identifier: MIT
// Asking smartctl (smartmontools) about a disk. vorsk runs as root, so the
// program is run from a fixed place, never found through the caller's PATH,
// with a fixed argument vector and environment and no shell; its output is
// bounded, it has a time limit, and a stop request ends the wait at once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Where smartctl is looked for, in order: the system's own directories only.
constexpr const char* kSmartctlDirs = "/usr/sbin:/usr/bin:/sbin:/bin";

constexpr size_t kSmartctlMaxOutput = 262144;  // bytes; smartctl -i -H -A writes a few KiB
constexpr double kSmartctlTimeLimit = 60;      // seconds; a disk's own command time-outs stay well within

// What became of a program whose standard output was taken.
struct program_output {
    enum class end { exited, signalled, not_started, timed_out, too_long, stopped };
    end how = end::not_started;
    int status = 0;   // the exit status, or the signal
    std::string out;  // its standard output, at most the bound
    std::string why;  // for every end but exited
};

// Runs path with argv and env, standard input and error on /dev/null, and
// takes what it writes on standard output. It is killed once it runs past
// timeLimit seconds, writes more than maxBytes, or a stop is requested
// (sys/signals.h), and it ends with vorsk. Once it has ended, a child of its
// own that keeps the output open holds up the reading only for a moment
// (kOutputAfterExit).
program_output capture_program(const std::string& path, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, double timeLimit, size_t maxBytes);

// smartctl's answer about a disk.
struct smartctl_answer {
    enum class kind { ran, missing, failed };
    kind k = kind::missing;
    int status = 0;    // its exit status: a bit mask (ran)
    std::string json;  // its standard output (ran)
    std::string why;   // missing, failed
};

// Asks program (empty: smartctl from kSmartctlDirs) for the identity, health
// verdict and attributes of disk, as JSON.
smartctl_answer ask_smartctl(const std::string& program, const std::string& disk, double timeLimit);
