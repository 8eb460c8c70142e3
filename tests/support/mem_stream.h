// SPDX-License-Identifier: MIT
// A FILE* that writes into memory, for reading back what a function printed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

struct mem_stream {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);

    mem_stream() = default;
    mem_stream(const mem_stream&) = delete;
    mem_stream& operator=(const mem_stream&) = delete;
    ~mem_stream()
    {
        fclose(f);
        free(buf);
    }
    // Everything written so far.
    std::string text()
    {
        fflush(f);
        return std::string(buf, len);
    }
    // The same, and the stream starts empty again.
    std::string take()
    {
        std::string s = text();
        rewind(f);
        fflush(f);
        len = 0;
        return s;
    }
};
