// SPDX-License-Identifier: MIT
// libFuzzer target for the state file reader: any bytes as a state file's
// text. What it reads must be written back the same way and read again to the
// same value, and what --status prints of it must stay one line a disk with
// no control character a terminal acts on and JSON with nothing raw in its
// strings, and the picture a resumed scan will draw from it must be drawn
// without fault. No file is touched. The seeds include forged values that the
// state's rules refuse (NaN rates, counts at the largest int, a NUL byte in a
// name, a begin time of INT64_MIN).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "report/plot.h"
#include "report/state.h"
#include "report/status.h"

namespace {

// A broken promise of the reader ends the run like a sanitizer report does.
void check(bool ok)
{
    if (!ok) {
        abort();
    }
}

// One state is over 80 KiB; kept off the stack of the fuzzer's thread.
scan_record gFirst;
scan_record gSecond;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text((const char*)data, size);
    std::string why;
    if (!state_parse(text, &gFirst, &why)) {
        check(!why.empty() && why.find('\n') == std::string::npos);
        return 0;
    }
    std::string written = state_text(gFirst);
    check(state_parse(written, &gSecond, &why));
    check(state_text(gSecond) == written);

    for (time_t now : {(time_t)0, gFirst.deadline, (time_t)1765886400}) {
        // Held by a process or by none: both wordings of the state.
        int process = now == 0 ? 0 : 4242;
        std::string line = status_line(gFirst, process, now);
        check(line.find('\n') == line.size() - 1);
        // Nothing in it a terminal acts on: no C0 control but the line feed, no C1 control.
        for (size_t i = 0; i + 1 < line.size(); i++) {
            unsigned char c = (unsigned char)line[i];
            check(c >= 0x20 && c != 0x7f && !(c == 0xc2 && (unsigned char)line[i + 1] >= 0x80 &&
                                               (unsigned char)line[i + 1] <= 0x9f));
        }
        std::string json = status_json({gFirst}, {process}, {{text.substr(0, 64), why}}, now);
        for (size_t i = 0; i < json.size(); i++) {
            unsigned char c = (unsigned char)json[i];
            check((c >= 0x20 || c == '\n') && !(c == 0xc2 && i + 1 < json.size() &&
                                                  (unsigned char)json[i + 1] >= 0x80 && (unsigned char)json[i + 1] <= 0x9f));
        }
    }
    plot_heading h;
    check(plot_svg(h, *gFirst.plot).find("</svg>") != std::string::npos);
    return 0;
}
