// SPDX-License-Identifier: MIT
// Running another program as vorsk's child (the mail program, smartctl):
// started without a shell, fed on its standard input and/or its standard
// output taken, held to a time limit and to a stop request, and always
// waited for.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

// The NULL-terminated pointer array execve wants; it points into args, which
// must outlive it.
std::vector<char*> argv_pointers(const std::vector<std::string>& args);

// What a child is started with and held to.
struct child_plan {
    std::string program;                            // the file to run
    bool searchPath = false;                        // program without a slash is looked up in PATH
    std::vector<std::string> argv;                  // argv[0] included
    const std::vector<std::string>* env = nullptr;  // its whole environment; null: vorsk's own
    const std::string* input = nullptr;             // fed on its standard input; null: /dev/null
    bool takeOutput = false;                        // its standard output is taken, at most maxOutput bytes;
    size_t maxOutput = 0;                           //   else it writes to vorsk's own
    bool quiet = false;                             // its standard error goes to /dev/null
    double timeLimit = INFINITY;                    // seconds from its start
    double stopGrace = 0;                           // seconds it is given to end after a stop request
    // Ended by SIGKILL when vorsk itself ends, however it ends.
    bool endsWithUs = false;
};

// What became of it.
struct child_outcome {
    enum class end {
        exited,       // it ended by itself: status
        no_pipe,      // a pipe could not be made: err
        not_started,  // err
        timed_out,    // killed at its time limit
        too_long,     // killed when it wrote more than maxOutput
        stopped,      // killed after a stop request and its grace
        lost,         // the wait itself failed: err
    };
    end how = end::not_started;
    int status = 0;        // its wait status (exited)
    int err = 0;           // an errno (not_started, lost)
    bool left = false;     // killed, but not ended even then: stuck in the kernel, left behind
    size_t written = 0;    // bytes of the input the pipe took
    size_t unread = 0;     // of those, left unread in the pipe when it had ended
    int writeErr = 0;      // why feeding it failed, if it did
    std::string out;       // its standard output (takeOutput)
};

// Once the program itself has ended, how long what it started may still hold
// its output open before the reading stops (seconds).
constexpr double kOutputAfterExit = 0.3;

// Starts the child and sees it through to its end. A child that is killed is
// waited for: it leaves no zombie behind, unless even SIGKILL did not end it
// within a grace (reported as left).
child_outcome run_child(const child_plan& plan);

// Starts argv[0] through PATH without a shell, feeds input on its standard
// input and waits for it to end. True when it read the whole input and exited
// with status 0; otherwise false with the reason in *why. A stop request
// gives the program stopGrace seconds more to finish, then kills it and sets
// *stopped: whether it got its input whole is then unknown. It ends with
// vorsk: when vorsk is killed, a report handed to it is not delivered after
// all, and the state that still owes it has the next run send it once.
bool pipe_to_program(const std::vector<std::string>& argv, const std::string& input, std::string* why,
                     double stopGrace = 0.5, bool* stopped = nullptr);
