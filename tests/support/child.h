// SPDX-License-Identifier: MIT
// Starting a program from a test and waiting for it within a time limit: the
// one place the test helpers fork, exec and reap.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct child_spec {
    std::vector<std::string> argv;    // argv[0] is looked up in PATH
    std::vector<std::string> env{};   // its whole environment; empty: this process's
    int in = -1, out = -1, err = -1;  // what becomes its standard input, output and error; -1: ours
    std::string cwd{};                // empty: ours
    bool ownGroup = false;            // a process group of its own, so that what it starts ends with it
    bool endsWithUs = false;          // SIGTERM when this process dies, even without cleaning up
    int* ptyMaster = nullptr;         // standard output on a new pseudo-terminal, whose master end goes here
};

// The child's pid, or -1 when there is none. A program that cannot be run
// says so on its standard error and ends with 127.
pid_t start_child(const child_spec& c);

// A waitpid status as exit status, or 128 + signal.
int exit_code(int wstatus);

// Waits for PID until TIMEOUT_SEC passes, calling MEANWHILE between looks;
// then SIGKILLs it (and its group, where it leads one) and waits up to 2 s
// more. Its exit status or 128 + signal; -2 when it had to be killed; -1 when
// it could not be reaped (stuck in the kernel: a zombie left behind beats a
// hung test run).
int await_child(pid_t pid, double timeoutSec, const std::function<void()>& meanwhile = {});

// Catches the stop signals as a run does, and has a child send this process
// SIGTERM after usec microseconds: a stop asked for in the middle of a wait.
void stop_this_process_after(unsigned usec);
