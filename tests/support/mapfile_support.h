// SPDX-License-Identifier: MIT
// What the bad-area map's tests share: the test disk's size and a reader of
// mapfiles as ddrescue lays them out.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "log_text.h"
#include "report/mapfile.h"
#include "scan/map.h"
#include "sys/units.h"

namespace mapfile_testing {

constexpr uint64_t KiB = 1024;
// Six steps of 1 MiB and a tail that is not a whole number of requests, so a
// whole-disk scan ends with a short read and then one that returns nothing.
constexpr uint64_t kDiskSize = 6 * kMiB + 100 * KiB;

struct parsed_map {
    uint64_t currentPos = 0;
    char currentStatus = 0;
    std::vector<map_block> blocks;
    std::vector<std::string> comments;
};

// Reads a mapfile the way ddrescue lays it out: comments, the status line, blocks.
inline parsed_map parse_map(const std::string& text)
{
    parsed_map m;
    bool statusSeen = false;
    for (const std::string& line : split_lines(text)) {
        if (line.empty() || line[0] == '#') {
            m.comments.push_back(line);
            continue;
        }
        unsigned long long a = 0, b = 0;
        char c = 0;
        int pass = 0;
        if (!statusSeen) {
            EXPECT_EQ(sscanf(line.c_str(), "%llx %c %d", &a, &c, &pass), 3) << line;
            m.currentPos = a;
            m.currentStatus = c;
            statusSeen = true;
        } else {
            EXPECT_EQ(sscanf(line.c_str(), "%llx %llx %c", &a, &b, &c), 3) << line;
            m.blocks.push_back({a, b, c});
        }
    }
    EXPECT_TRUE(statusSeen) << text;
    return m;
}

inline std::string blocks_text(const std::vector<map_block>& blocks)
{
    std::string s;
    for (const map_block& b : blocks) {
        s += std::to_string(b.pos) + "+" + std::to_string(b.size) + b.status + " ";
    }
    return s;
}

} // namespace mapfile_testing
