#include "report/mapfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "scan/scan.h"
#include "sys/errline.h"
#include "sys/replace_file.h"

namespace {

// Appends a block, merging it into the last one when they touch and agree.
void push_block(std::vector<map_block>& blocks, uint64_t pos, uint64_t size, char status)
{
    if (size == 0) {
        return;
    }
    if (!blocks.empty()) {
        map_block& last = blocks.back();
        if (last.status == status && last.pos + last.size == pos) {
            last.size += size;
            return;
        }
    }
    blocks.push_back({pos, size, status});
}

// Marks [pos, pos + size) with status. A scan asks for every byte once and in
// increasing order, so only bytes past those already marked are taken.
void paint(std::vector<map_block>& painted, uint64_t pos, uint64_t size, char status)
{
    uint64_t end = pos + size;
    if (!painted.empty()) {
        pos = std::max(pos, painted.back().pos + painted.back().size);
    }
    if (pos < end) {
        push_block(painted, pos, end - pos, status);
    }
}

uint64_t map_end(const map_builder& b)
{
    return std::min(std::max(b.areaEnd, b.reach), b.limit);
}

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

void watch_begin(void* ctx, const scan_config& cfg, const scan_state& s)
{
    mapfile_watcher* w = (mapfile_watcher*)ctx;
    w->areaBegin = cfg.areaBegin;
    map_begin(&w->map, cfg.areaBegin, cfg.areaEnd, s.deviceSize);
}

void watch_read(void* ctx, const scan_state&, const step_state&, uint64_t offset, const read_result& r)
{
    map_read(&((mapfile_watcher*)ctx)->map, offset, r.toread, r.rd);
}

void watch_end(void* ctx, const scan_config& cfg, const scan_state& s, bool reported)
{
    mapfile_watcher* w = (mapfile_watcher*)ctx;
    if (reported) {
        mapfile_heading h;
        h.commandLine = w->commandLine;
        h.diskname = cfg.diskname;
        h.areaBegin = w->areaBegin;
        h.areaEnd = w->map.areaEnd;
        h.startTime = mapfile_time(s.result.timeBegin);
        h.currentTime = mapfile_time(s.result.timeEnd);
        h.gaveUp = s.result.countAborted > 0;
        std::string name = mapfile_name(cfg.diskname);
        std::string text = mapfile_text(h, map_stopped_at(w->map), map_blocks(w->map));
        if (!write_mapfile(w->dir, name, text) && w->flog != nullptr) {
            int e = errno;
            fprintf(w->flog, "Cannot write mapfile '%s/%s', %s\n", w->dir.c_str(), name.c_str(), errno_text(e).c_str());
        }
    }
    w->map = map_builder{};
}

} // namespace

void map_begin(map_builder* b, uint64_t arg_offset, uint64_t arg_size, uint64_t deviceSize)
{
    *b = map_builder{};
    b->areaEnd = arg_size;
    b->limit = deviceSize;
    b->stoppedAt = arg_offset;
}

void map_read(map_builder* b, uint64_t offset, int asked, int returned)
{
    if (returned == 0) {
        // The end of the device: nothing lies past it, whatever the scan was told.
        b->limit = std::min(b->limit, offset);
        b->stoppedAt = offset;
        return;
    }
    // A short read's missing tail is asked for again by the next read, so
    // only a failed read stands for its whole request.
    uint64_t size = returned > 0 ? (uint64_t)returned : (uint64_t)std::max(asked, 0);
    paint(b->painted, offset, size, returned > 0 ? kMapRescued : kMapFailed);
    b->reach = std::max(b->reach, offset + size);
    b->stoppedAt = offset + size;
}

std::vector<map_block> map_blocks(const map_builder& b)
{
    uint64_t end = map_end(b);
    std::vector<map_block> out;
    uint64_t cursor = 0;
    for (const map_block& p : b.painted) {
        if (p.pos >= end) {
            break;
        }
        push_block(out, cursor, p.pos - cursor, kMapUntried);
        uint64_t pEnd = std::min(p.pos + p.size, end);
        push_block(out, p.pos, pEnd - p.pos, p.status);
        cursor = pEnd;
    }
    if (cursor < end) {
        push_block(out, cursor, end - cursor, kMapUntried);
    }
    return out;
}

uint64_t map_stopped_at(const map_builder& b)
{
    return std::min(b.stoppedAt, map_end(b));
}

std::string mapfile_text(const mapfile_heading& h, uint64_t currentPos, const std::vector<map_block>& blocks)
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
    for (const map_block& b : blocks) {
        snprintf(buf, sizeof buf, "0x%08llX  0x%08llX  %c\n", (unsigned long long)b.pos, (unsigned long long)b.size,
                 b.status);
        text += buf;
    }
    return text;
}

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

std::string output_name(const std::string& diskname, const char* suffix)
{
    size_t start = diskname.find_first_not_of('/');
    std::string name = start == std::string::npos ? std::string() : diskname.substr(start);
    std::replace(name.begin(), name.end(), '/', '-');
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

bool write_mapfile(const std::string& dir, const std::string& name, const std::string& text)
{
    return replace_file(dir + "/" + name, text);
}

scan_watch mapfile_watch(mapfile_watcher* w)
{
    scan_watch sw;
    sw.ctx = w;
    sw.begin = watch_begin;
    sw.read = watch_read;
    sw.end = watch_end;
    return sw;
}
