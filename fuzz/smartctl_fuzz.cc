// SPDX-License-Identifier: MIT
// libFuzzer target for smartctl's answers: any bytes as its JSON, with any
// exit status. The reader must end without fault; a reading's texts must be
// short single lines without a control character; a reason must be one
// line; and the reading must go through the state file and back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "report/health_render.h"
#include "report/state.h"
#include "scan/health.h"
#include "sys/units.h"

namespace {

void check(bool ok)
{
    if (!ok) {
        abort();
    }
}

void check_text(const std::string& s, size_t max)
{
    check(s.size() <= max);
    for (unsigned char c : s) {
        check(c >= 0x20 && c != 0x7f);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    int status = data[0];
    health_answer a = health_from_smartctl(std::string_view((const char*)data + 1, size - 1), status, 1700000000);
    if (!a.read) {
        check(!a.why.empty() && a.why.find('\n') == std::string::npos);
        return 0;
    }
    check((status & 3) == 0);
    for (const std::string* s : {&a.reading.model, &a.reading.serial, &a.reading.firmware, &a.reading.protocol}) {
        check_text(*s, 128);
    }
    // A stopped scan as a state file keeps it, with the readings.
    scan_record r;
    r.diskname = "/dev/sda";
    r.phase = scan_phase::stopped;
    r.areaEnd = 100 * kMiB;
    r.stepBytes = 10 * kMiB;
    r.position = 20;
    r.returnedUpTo = 20 * kMiB;
    r.result.bytesRead = 20 * kMiB;
    r.plannedRate = (double)r.areaEnd / 0.0;  // unpaced
    r.result.timeBegin = 1700000000;
    r.deadline = r.result.timeBegin;
    r.written = r.result.timeBegin + 60;
    r.health.before = a.reading;
    r.health.after = a.reading;
    scan_record back;
    std::string why;
    check(state_parse(state_text(r), &back, &why));
    check(back.health == r.health);
    check(health_email(r.health).find("Changed: nothing\n") != std::string::npos);
    return 0;
}
