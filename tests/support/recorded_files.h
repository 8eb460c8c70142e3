// SPDX-License-Identifier: MIT
// The files a run writes, the system's own but watched: every whole
// replacement, rename and removal is counted by path, and a path can be made
// to fail with an errno, so a test sees how often each output is written and
// what the run says when one cannot be, without filling a disk. The files
// are real: the run reads its states back as it would.
#pragma once

#include <map>
#include <string>

#include "sys/world.h"

struct recorded_files final : output_port {
    std::map<std::string, int> replaced;  // how many times each path was replaced whole
    std::map<std::string, int> failing;   // paths whose writes fail, and with which errno
    output_port& sys = system_world().files;

    int open_stream(out_file* o, const std::string& name, const char* mode) override
    {
        return failing.count(name) != 0 ? failing[name] : sys.open_stream(o, name, mode);
    }
    int create(const std::string& path, std::string* why) override
    {
        return failing.count(path) != 0 ? -failing[path] : sys.create(path, why);
    }
    int replace(const std::string& path, const std::function<bool(FILE*)>& write) override
    {
        if (failing.count(path) != 0) {
            return failing[path];
        }
        int e = sys.replace(path, write);
        replaced[path] += e == 0 ? 1 : 0;
        return e;
    }
    int rename(const std::string& from, const std::string& to) override
    {
        return failing.count(to) != 0 ? failing[to] : sys.rename(from, to);
    }
    int remove(const std::string& path) override
    {
        return sys.remove(path);
    }
    int folder_writable(const std::string& dir) override
    {
        return failing.count(dir) != 0 ? failing[dir] : sys.folder_writable(dir);
    }
};
