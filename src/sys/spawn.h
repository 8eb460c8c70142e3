// SPDX-License-Identifier: MIT
// Handing text to another program: started without a shell, fed on its
// standard input, waited for.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The NULL-terminated pointer array execve and posix_spawn want; it points
// into args, which must outlive it.
std::vector<char*> argv_pointers(const std::vector<std::string>& args);

// How a wait for a child ended: by itself, killed at the deadline or after
// a stop's grace, left behind when even a kill did not end it in time (stuck
// in the kernel on a dying disk), or the wait itself failed (errno set).
enum class child_end { ended, killed, left, lost };

// Waits for pid until deadline (monotonic seconds) or until stopGrace seconds
// after a stop was asked for, killing it there; *status is set once it ended.
child_end reap_child(pid_t pid, double deadline, double stopGrace, int* status);

// Starts argv[0] through PATH without a shell, feeds input on its standard
// input and waits for it to end. True when it read the whole input and exited
// with status 0; otherwise false with the reason in *why. A stop request
// gives the program stopGrace seconds more to finish, then kills it and sets
// *stopped: whether it got its input whole is then unknown.
bool pipe_to_program(const std::vector<std::string>& argv, const std::string& input, std::string* why,
                     double stopGrace = 0.5, bool* stopped = nullptr);
