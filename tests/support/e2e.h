// Running the built program and other real tools from tests, with time limits,
// and the small file helpers the end-to-end tests share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
bool file_exists(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// A sparse file of the given size (reads as zeros, takes no space).
void make_sparse(const std::string& path, uint64_t size);

// Replaces every leading "Www Mmm dd hh:mm:ss yyyy: " stamp of a line by "STAMP: ".
std::string strip_stamps(const std::string& text);

bool is_root();

// A loop device over a file, detached on destruction. attach() says why it failed.
struct loop_device {
    std::string dev;
    bool attach(const std::string& file, bool readOnly, std::string* why);
    void detach();
    ~loop_device() { detach(); }
};

// Whether losetup can give this process loop devices; else why not.
bool loop_available(std::string* why);
