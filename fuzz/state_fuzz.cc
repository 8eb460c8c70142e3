// libFuzzer target for the state file reader: any bytes as a state file's
// text. What it reads must be written back the same way and read again to the
// same value, and what --status prints of it must stay one line a disk and
// JSON with nothing raw in its strings, and the picture a resumed scan will
// draw from it must be drawn without fault. No file is touched.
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
        std::string line = status_line(gFirst, now);
        check(line.find('\n') == line.size() - 1);
        std::string json = status_json({gFirst}, {{text.substr(0, 64), why}}, now);
        for (unsigned char c : json) {
            check(c >= 0x20 || c == '\n');
        }
    }
    plot_heading h;
    check(plot_svg(h, *gFirst.plot).find("</svg>") != std::string::npos);
    return 0;
}
