// SPDX-License-Identifier: MIT
// Running the built program and other real tools from tests, with time limits,
// and the small file helpers the end-to-end tests share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "log_text.h"

struct run_options {
    std::string cwd;                  // empty: the test's own
    std::vector<std::string> env;     // extra NAME=VALUE entries
    std::string stdinText;            // fed on standard input
    int timeoutSec = 120;             // then the child is killed
    bool ttyStdout = false;           // run with standard output on a pseudo-terminal
};

struct run_result {
    int status = -1;        // exit status, or 128 + signal; -2 when killed for the time limit
    std::string out;        // standard output
    std::string err;        // standard error
    double seconds = 0;     // wall time it took
};

// Options with only a time limit.
inline run_options limited(int seconds)
{
    run_options o;
    o.timeoutSec = seconds;
    return o;
}

// Runs argv[0] (looked up in PATH) with the rest as arguments.
run_result run_program(const std::vector<std::string>& argv, const run_options& opt = {});

// Runs the built vorsk (under the cross build's emulator where there is one).
run_result run_vorsk(const std::vector<std::string>& args, const run_options& opt = {});
std::string vorsk_path();
// The emulator that runs it in a cross build; empty on the host.
std::string vorsk_emulator();

// The program's path searched in PATH the way execvp would, for when PATH is about to change.
std::string which(const std::string& name);

// The command that runs vorsk with ARGS (under the cross build's emulator),
// by absolute paths so that a test may give it a PATH of its own.
std::vector<std::string> vorsk_command(const std::vector<std::string>& args);

// ARGV run with PATH replaced by PATH_ through env(1): run_program would add
// the sbin directories to a PATH given in run_options.env.
std::vector<std::string> with_path(const std::string& path, std::vector<std::string> argv);

// This process's PATH with FIRST put before it.
std::string path_with(const std::string& first);

// A program that goes on, in a process group of its own, while the test
// watches its files and acts on it; its standard output and error go to a
// file, its standard input is /dev/null. Stopped and reaped on every path out.
struct background_run {
    pid_t pid = -1;
    int status = -1;  // once it has ended: exit status, or 128 + signal

    bool start(const std::vector<std::string>& argv, const std::string& outPath);
    // Whether it still runs; reaps it and keeps its status once it has ended.
    bool running();
    // Exit status, 128 + signal, or -2 when it had to be killed after TIMEOUT_SEC.
    int wait(double timeoutSec);
    // SIGTERM to its group, SIGKILL after 5 s.
    void stop();
    ~background_run() { stop(); }
    background_run() = default;
    background_run(const background_run&) = delete;
    background_run& operator=(const background_run&) = delete;
};

// Polls until COND holds or TIMEOUT_SEC passes; whether it held.
template <typename F>
bool eventually(double timeoutSec, F cond)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSec);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// How this platform prints the quotient 0/0 ("-nan" on x86-64, "nan" on ARM).
std::string nan_text();

// A fresh directory under TMPDIR, removed with everything in it on destruction.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::string read_file(const std::string& path);
// The names in a directory but "." and "..", sorted; none when it cannot be read.
std::vector<std::string> dir_entries(const std::string& dir);
bool file_exists(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// A sparse file of the given size (reads as zeros, takes no space).
void make_sparse(const std::string& path, uint64_t size);

// A stand-in `mail` in DIR/bin, which it returns: each message it is handed
// becomes DIR/mail.PID, its subject on the first line, then its body.
std::string recording_mail(const temp_dir& d);
// The subjects of the messages it took, in the order of their files' names.
std::vector<std::string> recorded_subjects(const temp_dir& d);

// The value of KEY in a state file's text ("KEY VALUE" lines), or "".
std::string state_value(const std::string& text, const std::string& key);

bool is_root();
// The unprivileged user whose files a test plants as another user's.
uid_t nobody_uid();

// A loop device over a file, detached on destruction. attach() says why it failed.
struct loop_device {
    std::string dev;
    unsigned sectorSize = 0;  // the device's logical sector size; 0: losetup's default
    bool attach(const std::string& file, bool readOnly, std::string* why);
    void detach();
    ~loop_device() { detach(); }
};

// Whether losetup can give this process loop devices; else why not.
bool loop_available(std::string* why);

// The built program started over a sparse image of SIZE bytes, DIR/disk.img,
// keeping its state in DIR/states and its log in DIR/log, with ARGS before
// the image; returned once the log shows the scan under way. Its pid (the
// caller reaps it), or -1.
pid_t start_stateful_scan(const temp_dir& dir, uint64_t size, const std::vector<std::string>& args);
