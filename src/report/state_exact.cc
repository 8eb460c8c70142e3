// SPDX-License-Identifier: MIT
#include "report/state_exact.h"

// Carries the result of an exact bad-sector pass into state text and back. The writer puts out
// nothing unless the exact flag is set, and the reader sets that flag once the first line parses,
// so the line's presence stands for the flag.
void write_exact(line_writer& w, const scan_record& s)
{
    const scan_result& e = s.result;
    if (!e.exact) {
        return;
    }
    w.line("exact-bad-sectors", number(e.sectorSize) + ' ' + number(e.badSectors) + ' ' + number(e.bytesUntried));
    std::string numbers;
    for (uint64_t n : e.badSectorNumbers) {
        numbers += (numbers.empty() ? "" : " ") + number(n);
    }
    w.line("bad-sector-numbers", numbers);
}

void read_exact(line_reader& r, scan_record& s)
{
    // Looks ahead without moving the reader, so a state without this line is read on from the same
    // place.
    if (!r.ok() || !r.text.substr(r.pos).starts_with("exact-bad-sectors ")) {
        return;
    }
    scan_result& e = s.result;
    std::string_view w[3];
    if (!r.words("exact-bad-sectors", w, 3)) {
        return;
    }
    if (!parse_number(w[0], &e.sectorSize) || !parse_number(w[1], &e.badSectors) ||
        !parse_number(w[2], &e.bytesUntried) || e.sectorSize == 0) {
        r.fail("bad value for 'exact-bad-sectors'");
        return;
    }
    e.exact = true;
    std::string_view rest;
    if (!r.next("bad-sector-numbers", &rest)) {
        return;
    }
    uint64_t after = 0;
    while (!rest.empty()) {
        size_t blank = rest.find(' ');
        uint64_t n = 0;
        // Numbers must rise: after 7 the next may be 8 or more, so a second 7 is refused.
        if (!parse_number(rest.substr(0, blank), &n) || n < after ||
            e.badSectorNumbers.size() >= (size_t)kMaxBadSectorsNamed) {
            r.fail("bad value for 'bad-sector-numbers'");
            return;
        }
        e.badSectorNumbers.push_back(n);
        after = n + 1;
        rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
    }
}
