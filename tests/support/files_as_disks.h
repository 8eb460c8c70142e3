// SPDX-License-Identifier: MIT
// The system's own world, but for one thing: the files named in it are taken
// for disks with a device behind them, so that a run over plain files asks a
// stand-in smartctl about them as it would about a real disk. Everything else
// (the files' bytes, the clocks, the stop request, the mail program, smartctl
// itself) is the real thing.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "run/run.h"
#include "sys/disk_io.h"

struct files_as_disks final : disk_io {
    std::set<std::string> devices;  // the names taken for disks with a device behind them
    disk_io& sys = system_disk_io();

    int open(const char* diskname) override { return sys.open(diskname); }
    int64_t seek(int fd, int64_t offset, int whence) override { return sys.seek(fd, offset, whence); }
    int read(int fd, void* buf, int count) override { return sys.read(fd, buf, count); }
    advice_result advise(int fd, int64_t offset, int64_t len, int advice) override
    {
        return sys.advise(fd, offset, len, advice);
    }
    int64_t size(int fd) override { return sys.size(fd); }
    bool scannable(int fd) override { return sys.scannable(fd); }
    void close(int fd) override { sys.close(fd); }
    int cached(int fd, int64_t offset, int64_t len, unsigned char* resident) override
    {
        return sys.cached(fd, offset, len, resident);
    }
    int64_t clock_usec() override { return sys.clock_usec(); }
    int64_t schedule_usec() override { return sys.schedule_usec(); }
    time_t calendar() override { return sys.calendar(); }
    void sleep(double seconds) override { sys.sleep(seconds); }
    int open_disk_stat(int fd) override { return sys.open_disk_stat(fd); }
    int disk_stat(int statFd, disk_counters* out) override { return sys.disk_stat(statFd, out); }
    void close_disk_stat(int statFd) override { sys.close_disk_stat(statFd); }
    std::string disk_scheduler(int fd) override { return sys.disk_scheduler(fd); }
    bool identity(int fd, disk_identity* out) override { return sys.identity(fd, out); }
    int stop_requested() override { return sys.stop_requested(); }
    void catch_stops() override { sys.catch_stops(); }
    int lock_scan(const std::string& path, int* holder) override { return sys.lock_scan(path, holder); }
    void unlock_scan(int handle) override { sys.unlock_scan(handle); }
    int reopen(int fd, bool direct) override { return sys.reopen(fd, direct); }
    int read_at(int fd, void* buf, int count, int64_t offset) override { return sys.read_at(fd, buf, count, offset); }
    unsigned sector_size(int fd) override { return sys.sector_size(fd); }
    bool device_behind(const std::string& diskname) override { return devices.count(diskname) != 0; }
    smartctl_answer smartctl(const std::string& program, const std::string& diskname, double timeLimit) override
    {
        return sys.smartctl(program, diskname, timeLimit);
    }
    mail_outcome mail(const std::vector<std::string>& argv, const std::string& body, std::string* why) override
    {
        return sys.mail(argv, body, why);
    }

    // run_main over args ("vorsk" first, as the command line gives them): its
    // exit status, or 128 + the signal that stopped the run.
    int run(std::vector<std::string> args)
    {
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int stopSignal = 0;
        int status = run_main((int)args.size(), argv.data(), *this, &stopSignal);
        return stopSignal != 0 ? 128 + stopSignal : status;
    }
};
