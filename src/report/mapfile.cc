// SPDX-License-Identifier: MIT
#include "report/mapfile.h"

#include <algorithm>
#include <cstring>

#include "scan/scan.h"
#include "sys/errline.h"
#include "sys/text.h"

namespace {

// Printable text for a comment line: a line feed would end the comment.
std::string comment_safe(const std::string& s)
{
    std::string out = s;
    for (char& c : out) {
        if ((unsigned char)c < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return out;
}

// What the heading comments tell a reader.
struct mapfile_heading {
    std::string commandLine;  // the run's arguments, joined by blanks
    std::string diskname;
    uint64_t areaBegin = 0;
    uint64_t areaEnd = 0;
    std::string startTime;    // "YYYY-MM-DD hh:mm:ss", as ddrescue writes it
    std::string currentTime;
    bool gaveUp = false;
};

// The mapfile's text up to its first block: heading comments, the status line.
std::string mapfile_heading_text(const mapfile_heading& h, uint64_t currentPos)
{
    // Names and the command line can be of any length, so they are joined, not formatted.
    std::string text = "# Mapfile. Created by vorsk\n";
    text += "# Command line: " + comment_safe(h.commandLine) + "\n";
    text += "# Start time:   " + h.startTime + "\n";
    text += "# Current time: " + h.currentTime + "\n";
    char buf[128];
    snprintf(buf, sizeof buf, ", scanned from byte %llu to %llu\n", (unsigned long long)h.areaBegin,
             (unsigned long long)h.areaEnd);
    text += "# Disk: " + comment_safe(h.diskname) + buf;
    text += h.gaveUp ? "# Gave up\n" : "# Finished\n";
    text += "# current_pos  current_status  current_pass\n";
    // A scan that gave up stopped inside its one pass, the one ddrescue calls
    // copying ('?'): ddrescuelog then shows it as not finished, and ddrescue
    // fed this map would go on from current_pos.
    snprintf(buf, sizeof buf, "0x%08llX     %c               1\n", (unsigned long long)currentPos,
             h.gaveUp ? '?' : '+');
    text += buf;
    text += "#      pos        size  status\n";
    return text;
}

// One block's line.
std::string mapfile_block_line(const map_block& b)
{
    char buf[64];
    snprintf(buf, sizeof buf, "0x%08llX  0x%08llX  %c\n", (unsigned long long)b.pos, (unsigned long long)b.size,
             b.status);
    return buf;
}

void watch_end(void* ctx, const scan_config& cfg, scan_record& rec, bool reported)
{
    mapfile_watcher* w = (mapfile_watcher*)ctx;
    if (reported) {
        mapfile_heading h;
        h.commandLine = w->commandLine;
        h.diskname = cfg.diskname;
        h.areaBegin = rec.areaBegin;
        h.areaEnd = rec.map.areaEnd;
        h.startTime = mapfile_time(rec.result.timeBegin);
        h.currentTime = mapfile_time(rec.result.timeEnd);
        h.gaveUp = rec.result.countGiveUps > 0;
        std::string name = mapfile_name(cfg.diskname);
        // Line by line: the map of a failing disk can be long.
        auto write = [&](FILE* f) {
            fputs(mapfile_heading_text(h, map_stopped_at(rec.map)).c_str(), f);
            map_each_block(rec.map, [&](const map_block& b) { fputs(mapfile_block_line(b).c_str(), f); });
            return ferror(f) == 0;
        };
        if (int e = w->files->replace(w->dir + "/" + name, write); e != 0) {
            w->lost = true;
            fprintf(w->flog, "Cannot write mapfile '%s', %s\n", shown_name(w->dir + "/" + name).c_str(),
                    errno_text(e).c_str());
        }
    }
}

} // namespace

std::string command_text(int argc, const char* const* argv)
{
    std::string text;
    for (int i = 0; i < argc; i++) {
        if (i > 0) {
            text += ' ';
        }
        text += argv[i];
    }
    return comment_safe(text);
}

std::string output_name(const std::string& diskname, const std::string& suffix)
{
    // "./1g" names the file "1g" names: the same output, and not a hidden one.
    size_t start = 0;
    while (start < diskname.size() && (diskname[start] == '/' || diskname.compare(start, 2, "./") == 0)) {
        start += diskname[start] == '/' ? 1 : 2;
    }
    std::string name = diskname.substr(start);
    std::replace(name.begin(), name.end(), '/', '-');
    if (!name.empty() && name[0] == '.') {
        // A hidden name would be left out of every listing, --status's included.
        name[0] = '_';
    }
    return name + suffix;
}

std::string mapfile_name(const std::string& diskname)
{
    return output_name(diskname, ".map");
}

std::string mapfile_time(time_t t)
{
    struct tm tmv;
    char buf[64];
    if (localtime_r(&t, &tmv) == nullptr || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv) == 0) {
        return "";
    }
    return buf;
}

scan_watch mapfile_watch(mapfile_watcher* w)
{
    return {.ctx = w, .end = watch_end};
}
