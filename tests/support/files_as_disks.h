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
#include "sys/world.h"

// Only the host is its own: the disk and the clock are the system's.
struct files_as_disks final : host_port {
    std::set<std::string> devices;  // the names taken for disks with a device behind them
    world_seams sys = system_world();

    int open_disk_stat(int fd) override { return sys.host.open_disk_stat(fd); }
    int disk_stat(int statFd, disk_counters* out) override { return sys.host.disk_stat(statFd, out); }
    void close_disk_stat(int statFd) override { sys.host.close_disk_stat(statFd); }
    std::string disk_scheduler(int fd) override { return sys.host.disk_scheduler(fd); }
    int lock_scan(const std::string& path, int* holder) override { return sys.host.lock_scan(path, holder); }
    void unlock_scan(int handle) override { sys.host.unlock_scan(handle); }
    bool device_behind(const std::string& diskname) override { return devices.count(diskname) != 0; }
    smartctl_answer smartctl(const std::string& program, const std::string& diskname, double timeLimit) override
    {
        return sys.host.smartctl(program, diskname, timeLimit);
    }
    mail_outcome mail(const std::vector<std::string>& argv, const std::string& body, std::string* why) override
    {
        return sys.host.mail(argv, body, why);
    }
    std::string host_name() override { return sys.host.host_name(); }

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
        world_seams world{sys.disk, sys.clock, *this, sys.files, sys.out, sys.err};
        int status = run_main((int)args.size(), argv.data(), world, &stopSignal);
        return stopSignal != 0 ? 128 + stopSignal : status;
    }
};
