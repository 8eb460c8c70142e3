// SPDX-License-Identifier: MIT
// The run's log and summary streams, made so that a failed write is never
// lost unseen: each remembers the first error a write met.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct out_file {
    FILE* f = nullptr;
    std::string name;  // as the command line gave it; empty for standard output
    int lost = 0;        // errno of the first write that failed, from which on lines are lost; 0 while all went through
    bool told = false;   // the failure has been reported
    bool terminal = false;  // it is a terminal, where progress lines are wanted
    // Set before out_open: every line also goes to standard output, which a
    // service manager hands to its journal. The file stays the record: a
    // copy that cannot be written is given up without a word.
    bool copyToStdout = false;
    int copyFd = -1;
    int fd = -1;  // the file's own descriptor, for its size and what it holds
    FILE* standard = stdout;  // the run's standard output (out_stdout), which copies and a stdout log go to
};

// Opens name unbuffered with fopen's mode ("w" or "a"), in place of the
// stream o held before, which is closed; 0 or the errno (sys/errline.h). Only
// links of root or of the user running vorsk are followed (EACCES otherwise),
// a FIFO without a reader is no wait but ENXIO, and a block device is never
// written into (ENOTSUP). A reader of a FIFO that does not take the lines
// (or, for out_stdout, of a pipe on standard output) holds the writes up
// only until a stop is asked for (sys/signals.h); from then on a line that
// does not go at once is lost, with EAGAIN.
int out_open(out_file* o, const std::string& name, const char* mode);

// The size of the file o writes to, or -1 where it is no regular file.
int64_t out_size(const out_file* o);

// Whether text stands in o's regular file at or after byte from: read through
// a descriptor of its own on the same file, since the stream only appends.
bool out_holds(const out_file* o, int64_t from, const std::string& text);

// The run's standard output as such a stream.
void out_stdout(out_file* o, FILE* standard);

// Closes the stream, if open; standard output itself stays open.
void out_close(out_file* o);

// Whether a directory takes new files: one is made there and removed again.
// 0, or the errno that says why not.
int dir_writable(const std::string& dir);

// A stream whose every write goes to both a and b (b may be null): what
// keeps a result from its file is said in the log and where an operator or
// cron sees it. Unbuffered; closing it leaves a and b open.
FILE* out_tee(FILE* a, FILE* b);
