// SPDX-License-Identifier: MIT
// libFuzzer target for the command-line reader: arbitrary argument vectors,
// decoded from the input by splitting it at each NUL byte, the first piece
// being the program's name. The reader does no I/O, so neither does this:
// no disk and no file is touched, and run_main is never called.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "run/cmdline.h"

namespace {

// A broken promise of the reader ends the run like a sanitizer report does.
void check(bool ok)
{
    if (!ok) {
        abort();
    }
}

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Each argument in a heap block of exactly its size, as the kernel lays
    // them out one after another: a read past an argument's end is caught.
    std::vector<std::unique_ptr<char[]>> store;
    size_t start = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i == size || data[i] == 0) {
            size_t n = i - start;
            store.emplace_back(new char[n + 1]);
            memcpy(store.back().get(), data + start, n);
            store.back()[n] = '\0';
            start = i + 1;
        }
    }
    std::vector<const char*> argv;
    for (const auto& a : store) {
        argv.push_back(a.get());
    }
    int argc = (int)argv.size();
    argv.push_back(nullptr);

    command_line c = parse_command_line(argc, argv.data());

    check(argc >= 2 || c.end == parse_end::usage);
    check(c.actions.size() < (size_t)argc);
    check(c.end != parse_end::bad_value || !c.message.empty());
    check(c.end != parse_end::run || c.message.empty());
    check(c.message.empty() || ends_with(c.message, "\n"));
    const run_settings& s = c.settings;
    check(s.stepBytes % (1 << 20) == 0 && s.stepBytes >= (1 << 20) && s.stepBytes <= (2047 << 20));
    for (const cmd_action& a : c.actions) {
        // Disks are names, never options: '-' starts an option or ends the reading.
        check(a.kind != cmd_kind::add_disk || a.name.empty() || a.name[0] != '-');
    }

    std::string usage = usage_text(argv[0], s);
    check(usage.compare(0, 7, "Usage: ") == 0);
    check(usage.compare(7, strlen(argv[0]), argv[0]) == 0);
    // Whole: the line with the current slow-read time is never cut.
    check(usage.find(" in sec)\n  --mapfile-dir") != std::string::npos);
    check(ends_with(usage, "\n"));
    return 0;
}
