// SPDX-License-Identifier: MIT
// The world of a whole run, scripted: several scripted disks by name under
// one clock and one stop request, so run_main scans, stops and takes up a
// run across disks without root and without real time. Each disk keeps its
// own script and its own record of the requests it was asked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scripted_disk.h"
#include "fake_world.h"
#include "sys/world.h"

struct scripted_world final : disk_port, clock_port, host_port {
    std::vector<std::pair<std::string, scripted_disk*>> disks;  // the names that open, and their disks
    std::map<std::string, int> lockedBy;  // locks another process holds, and its id
    std::vector<std::string> locked;      // the locks this run took, in order; emptied as they are let go
    int64_t stopAtRead = -1;  // at this read of the run (counting from 1, every disk's) a stop is asked for
    int stopSignal = 15;
    // What happened, and the clock.
    int stopped = 0;
    bool stopsCaught = false;
    int64_t reads = 0;
    int64_t clockUsec = 1000000;
    time_t calendarBase = 1300000000;
    // smartctl's answers for a disk, one per question and the last again;
    // a disk not named here has no SMART data.
    std::map<std::string, std::vector<smartctl_answer>> smart;
    // The disks with a device behind them: smartctl is asked about no other.
    std::set<std::string> devices;
    std::vector<std::string> smartAsked;  // the disks smartctl was asked about, in order
    // The reports handed to the mail program: its arguments and the body.
    struct mail_sent {
        std::vector<std::string> argv;
        std::string body;
    };
    std::vector<mail_sent> mails;
    // How the next reports fare, one per report (sent once these run out); a
    // stop asks the run to stop while the report is being handed over.
    std::vector<mail_outcome> mailOutcomes;
    // Called as each open, read and report is begun: where a test looks at the
    // files as a kill at that moment would leave them.
    std::function<void()> beforeCall;
    // Called as the calendar is read, which every save of a state does first
    // to stamp it: where a test looks at the files a save left.
    std::function<void()> beforeCalendar;

    int open(const char* diskname) override;
    int64_t seek(int fd, int64_t offset, int whence) override;
    int read(int fd, void* buf, int count) override;
    advice_result advise(int fd, int64_t offset, int64_t len, int advice) override;
    int64_t size(int fd) override;
    bool scannable(int fd) override;
    void close(int fd) override;
    int cached(int fd, int64_t offset, int64_t len, unsigned char* resident) override;
    int read_at(int fd, void* buf, int count, int64_t offset) override;
    int reopen(int fd, bool direct) override;
    unsigned sector_size(int fd) override;
    int64_t clock_usec() override;
    int64_t schedule_usec() override;
    time_t calendar() override;
    void sleep(double seconds) override;
    int open_disk_stat(int fd) override;
    int disk_stat(int statFd, disk_counters* out) override;
    void close_disk_stat(int statFd) override;
    std::string disk_scheduler(int fd) override;
    bool identity(int fd, disk_identity* out) override;
    int stop_requested() override;
    void catch_stops() override;
    int lock_scan(const std::string& path, int* holder) override;
    void unlock_scan(int handle) override;
    bool device_behind(const std::string& diskname) override;
    smartctl_answer smartctl(const std::string& program, const std::string& diskname, double timeLimit) override;
    mail_outcome mail(const std::vector<std::string>& argv, const std::string& body, std::string* why) override;
    std::string host_name() override { return kScriptedHost; }

private:
    scripted_disk& disk_of(int fd);
};
