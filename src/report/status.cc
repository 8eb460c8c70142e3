// SPDX-License-Identifier: MIT
#include "report/status.h"

#include <algorithm>
#include <optional>
#include <cstring>
#include <cerrno>
#include <dirent.h>

#include "report/health_render.h"
#include "report/mapfile.h"
#include "report/xml.h"
#include "sys/errline.h"
#include "sys/text.h"
#include "sys/units.h"

namespace {

const char* phase_word(scan_phase p)
{
    switch (p) {
    case scan_phase::scanning: return "scanning";
    case scan_phase::stopped: return "stopped";
    case scan_phase::finished: return "finished";
    case scan_phase::gave_up: return "gave up";
    }
    return "?";
}

// Where the next step starts, within the area.
uint64_t next_byte(const scan_record& s)
{
    uint64_t at = (uint64_t)s.position * kMiB;
    return std::clamp(at, s.areaBegin, s.areaEnd);
}

std::string json_time(time_t t)
{
    return std::to_string((long long)t);
}

// The disk's last ended scan, or null.
std::string json_last_ended(const scan_record& s)
{
    std::optional<ended_scan> e = last_ended_scan(s);
    if (!e) {
        return "null";
    }
    char buf[256];
    snprintf(buf, sizeof buf,
             "{\"state\": \"%s\", \"began\": %s, \"ended\": %s, \"read_bytes\": %llu, \"slow\": %d, "
             "\"unreadable\": %d, \"give_ups\": %d}",
             e->gaveUp ? "gave_up" : "finished", json_time(e->result.timeBegin).c_str(), json_time(e->result.timeEnd).c_str(),
             (unsigned long long)e->result.bytesRead, e->result.countSlow, e->result.countUnreadable, e->result.countGiveUps);
    return buf;
}

// The phase as the state says it, but a scan the state says is under way
// that no process holds has lost its run (a kill, a crash, the power): it is
// taken up by the next run, as a stopped one is.
std::string phase_seen(const scan_record& s, int process, bool json)
{
    if (s.phase == scan_phase::scanning && process <= 0) {
        return "interrupted";
    }
    if (json && s.phase == scan_phase::gave_up) {
        return "gave_up";
    }
    std::string word = phase_word(s.phase);
    if (!json && process > 0) {
        word += " (process " + std::to_string(process) + ")";
    }
    return word;
}

std::string json_disk(const scan_record& s, int process, time_t now)
{
    char buf[512];
    double need = status_needed_rate(s, now);
    std::string needText = need >= 0 ? std::to_string((unsigned long long)(need + 0.5)) : "null";
    snprintf(buf, sizeof buf,
             ", \"state\": \"%s\", \"percent\": %.1f, \"position\": %llu, \"area_begin\": %llu, \"area_end\": %llu, "
             "\"began\": %s, \"due\": %s, \"needed_rate\": %s, \"overdue\": %s, \"slow\": %d, \"unreadable\": %d, "
             "\"give_ups\": %d, \"skipped_bytes\": %llu, \"written\": %s, \"process\": %s",
             phase_seen(s, process, true).c_str(), status_percent(s),
             (unsigned long long)next_byte(s), (unsigned long long)s.areaBegin, (unsigned long long)s.areaEnd,
             json_time(s.result.timeBegin).c_str(), s.allottedTime > 0 ? json_time(s.deadline).c_str() : "null",
             needText.c_str(), !scan_over(s) && s.allottedTime > 0 && need < 0 ? "true" : "false", s.result.countSlow,
             s.result.countUnreadable, s.result.countGiveUps, (unsigned long long)s.result.bytesSkipped,
             json_time(s.written).c_str(), process > 0 ? std::to_string(process).c_str() : "null");
    std::string exact;
    if (s.result.exact) {
        char more[160];
        snprintf(more, sizeof more, ", \"sector_size\": %u, \"bad_sectors\": %llu, \"untried_bytes\": %llu",
                 s.result.sectorSize, (unsigned long long)s.result.badSectors,
                 (unsigned long long)s.result.bytesUntried);
        exact = more;
    }
    return "{\"disk\": " + json_string(s.diskname) + buf + exact + ", \"last_ended\": " + json_last_ended(s) +
           ", \"health\": " + health_json(s.health) + "}";
}

// A date for the line; a time the library cannot show is shown as such.
std::string when(time_t t)
{
    std::string text = mapfile_time(t);
    return text.empty() ? "?" : text;
}

} // namespace

double status_percent(const scan_record& s)
{
    if (s.phase == scan_phase::finished || s.areaEnd == s.areaBegin) {
        return 100.0;
    }
    return 100.0 * (double)(next_byte(s) - s.areaBegin) / (double)(s.areaEnd - s.areaBegin);
}

double status_needed_rate(const scan_record& s, time_t now)
{
    uint64_t left = s.areaEnd - next_byte(s);
    if (scan_over(s) || s.allottedTime <= 0) {
        return -1;
    }
    if (left == 0) {
        return 0;
    }
    return now < s.deadline ? (double)left / (double)(s.deadline - now) : -1;
}

std::string status_line(const scan_record& s, int process, time_t now)
{
    char need[64];
    double rate = status_needed_rate(s, now);
    if (scan_over(s)) {
        snprintf(need, sizeof need, "done");
    } else if (s.allottedTime <= 0) {
        snprintf(need, sizeof need, "no deadline");
    } else if (rate < 0) {
        snprintf(need, sizeof need, "past due");
    } else {
        snprintf(need, sizeof need, "needs %.1f MiB/s", rate / 1048576);
    }
    // What failed reads stepped over the exact pass read again to the sector:
    // then only what it left untried is still unread.
    char unread[96];
    if (s.result.exact) {
        snprintf(unread, sizeof unread, "%llu bad sectors, %llu MiB untried", (unsigned long long)s.result.badSectors,
                 (unsigned long long)((s.result.bytesUntried + kMiB - 1) / kMiB));
    } else {
        snprintf(unread, sizeof unread, "%llu MiB skipped",
                 (unsigned long long)((s.result.bytesSkipped + kMiB - 1) / kMiB));
    }
    char buf[640];
    snprintf(buf, sizeof buf,
             ": %s, %.1f%% done, at %llu MiB, began %s, due %s, %s, %d slow, %d unreadable, %d give-ups, "
             "%s, written %s\n",
             phase_seen(s, process, false).c_str(), status_percent(s), (unsigned long long)(next_byte(s) / kMiB),
             when(s.result.timeBegin).c_str(), s.allottedTime > 0 ? when(s.deadline).c_str() : "-", need,
             s.result.countSlow, s.result.countUnreadable, s.result.countGiveUps, unread, when(s.written).c_str());
    // A disk named with a line feed must not start a line that looks like another disk's, nor one with
    // an escape sequence act on the terminal.
    std::string line = shown_name(s.diskname) + buf;
    if (!scan_over(s) && s.previous) {
        // While a scan is under way, when the disk was last scrubbed whole is what an operator asks next.
        line.pop_back();
        line += std::string("; last scan ") + (s.previous->gaveUp ? "gave up " : "finished ") +
                when(s.previous->result.timeEnd) + "\n";
    }
    return line;
}

std::string status_json(const std::vector<scan_record>& disks, const std::vector<int>& processes,
                        const std::vector<status_problem>& problems, time_t now)
{
    std::string out = "{\"now\": " + json_time(now) + ", \"disks\": [";
    for (size_t i = 0; i < disks.size(); i++) {
        out += (i == 0 ? "\n  " : ",\n  ") + json_disk(disks[i], i < processes.size() ? processes[i] : 0, now);
    }
    out += "],\n \"unreadable_files\": [";
    for (size_t i = 0; i < problems.size(); i++) {
        out += (i == 0 ? "\n  " : ",\n  ");
        out += "{\"file\": " + json_string(problems[i].file) + ", \"why\": " + json_string(problems[i].why) + "}";
    }
    return out + "]}\n";
}

std::string json_string(const std::string& s)
{
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        // JSON readers refuse a byte that is no character.
        uint32_t cp = 0;
        size_t n = utf8_sequence(s, i, &cp);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c == 0x7f || (n == 2 && cp >= 0x80 && cp <= 0x9f)) {
            // Control characters, the C1 ones too: a terminal showing the document would act on them.
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", (unsigned)cp);
            out += buf;
        } else if (n == 0) {
            out += "\\ufffd";  // a byte that is no character
            n = 1;
        } else {
            out.append(s, i, n);
        }
        i += n == 0 ? 1 : n;
    }
    return out + "\"";
}

bool is_state_file(const char* name)
{
    size_t n = strlen(name);
    // Hidden names are the temporary files of a write under way.
    return name[0] != '.' && n > 6 && strcmp(name + n - 6, ".state") == 0;
}
