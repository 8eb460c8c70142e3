// SPDX-License-Identifier: MIT
// The run across disks in a scripted world: two 40 MiB disks, the second
// with an unreadable area, so that its scan has a fault line and calls for a
// report; and run_main called as the command line would call it.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include "run/run.h"
#include "scripted_world.h"
#include "sys/units.h"

struct two_disks {
    scripted_disk one;
    scripted_disk two;
    scripted_world world;
    two_disks()
    {
        one.capacity = 40 * kMiB;
        two.capacity = 40 * kMiB;
        two.serial = "serial:TWO";
        two.minor = 16;
        two.faults = {{25 * kMiB, 4096, EIO}};
        world.disks = {{"disk1", &one}, {"disk2", &two}};
        world.devices = {"disk1", "disk2"};
    }
};

// smartctl's answer for an ATA disk that passes, with PENDING pending sectors.
inline smartctl_answer ata_answer(int pending)
{
    smartctl_answer a;
    a.k = smartctl_answer::kind::ran;
    a.json = "{\"smartctl\":{\"exit_status\":0},\"model_name\":\"M\",\"serial_number\":\"S\",\"firmware_version\":\"F\","
             "\"smart_status\":{\"passed\":true},\"ata_smart_attributes\":{\"table\":[{\"id\":197,\"raw\":{\"value\":" +
             std::to_string(pending) + "}}]}}";
    return a;
}

// smartctl's answer for an ATA disk with its verdict (PASSED or, as smartctl
// exits with bit 3, FAILED) and its reallocated (5), pending (197) and offline
// uncorrectable (198) sectors.
inline smartctl_answer ata_answer_of(bool passed, int reallocated, int pending, int offline)
{
    smartctl_answer a;
    a.k = smartctl_answer::kind::ran;
    a.status = passed ? 0 : 8;
    auto attribute = [](int id, int raw) {
        return "{\"id\":" + std::to_string(id) + ",\"raw\":{\"value\":" + std::to_string(raw) + "}}";
    };
    a.json = "{\"smartctl\":{\"exit_status\":" + std::to_string(a.status) +
             "},\"model_name\":\"M\",\"serial_number\":\"S\",\"firmware_version\":\"F\",\"smart_status\":{\"passed\":" +
             (passed ? "true" : "false") + "},\"ata_smart_attributes\":{\"table\":[" + attribute(5, reallocated) + "," +
             attribute(197, pending) + "," + attribute(198, offline) + "]}}";
    return a;
}

// run_main over ARGS ("vorsk" first) in WORLD: its exit status, and the
// signal that stopped it in *stopSignal.
inline int run_main_of(scripted_world& world, std::vector<std::string> args, int* stopSignal,
                       output_port& files = system_world().files)
{
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    *stopSignal = 0;
    return run_main((int)args.size(), argv.data(), world_of(world, stdout, stderr, files), stopSignal);
}
