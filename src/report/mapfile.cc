#include "report/mapfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "scan/scan.h"
#include "sys/errline.h"
#include "sys/replace_file.h"
#include "sys/text.h"

void block_list::push_back(const map_block& b)
{
    if (hasLast) {
        uint64_t numbers[2] = {last.pos - packedEnd, last.size << 1 | (last.status == kMapFailed ? 1 : 0)};
        for (uint64_t v : numbers) {
            do {
                if (chunks.empty() || chunks.back().size() == kChunk) {
                    chunks.emplace_back();
                    chunks.back().reserve(kChunk);
                }
                uint8_t byte = v & 0x7f;
                v >>= 7;
                chunks.back().push_back(byte | (v != 0 ? 0x80 : 0));
            } while (v != 0);
        }
        packedEnd = last.pos + last.size;
        packedCount++;
    }
    last = b;
    hasLast = true;
}

std::vector<map_block> block_list::all() const
{
    std::vector<map_block> out;
    for_each([&](const map_block& b) { out.push_back(b); });
    return out;
}

namespace {

// Appends a block, merging it into the last one when they touch and agree.
template <typename List>
void push_block(List& blocks, uint64_t pos, uint64_t size, char status)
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
void paint(block_list& painted, uint64_t pos, uint64_t size, char status)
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
        // Line by line: the map of a failing disk can be long.
        auto write = [&](FILE* f) {
            fputs(mapfile_heading_text(h, map_stopped_at(w->map)).c_str(), f);
            map_each_block(w->map, [&](const map_block& b) { fputs(mapfile_block_line(b).c_str(), f); });
            return ferror(f) == 0;
        };
        if (!replace_file_with(w->dir + "/" + name, write)) {
            int e = errno;
            w->lost = true;
            fprintf(w->flog, "Cannot write mapfile '%s', %s\n", shown_name(w->dir + "/" + name).c_str(),
                    errno_text(e).c_str());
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

void map_each_block(const map_builder& b, const std::function<void(const map_block&)>& f)
{
    uint64_t end = map_end(b);
    // Neighbours of one status merged before they are told: one block behind.
    map_block pending;
    bool havePending = false;
    auto emit = [&](uint64_t pos, uint64_t size, char status) {
        if (size == 0) {
            return;
        }
        if (havePending && pending.status == status && pending.pos + pending.size == pos) {
            pending.size += size;
            return;
        }
        if (havePending) {
            f(pending);
        }
        pending = {pos, size, status};
        havePending = true;
    };
    uint64_t cursor = 0;
    bool past = false;
    b.painted.for_each([&](const map_block& p) {
        if (past || p.pos >= end) {
            past = true;
            return;
        }
        emit(cursor, p.pos - cursor, kMapUntried);
        uint64_t pEnd = std::min(p.pos + p.size, end);
        emit(p.pos, pEnd - p.pos, p.status);
        cursor = pEnd;
    });
    if (cursor < end) {
        emit(cursor, end - cursor, kMapUntried);
    }
    if (havePending) {
        f(pending);
    }
}

std::vector<map_block> map_blocks(const map_builder& b)
{
    std::vector<map_block> out;
    map_each_block(b, [&](const map_block& m) { out.push_back(m); });
    return out;
}

uint64_t map_stopped_at(const map_builder& b)
{
    return std::min(b.stoppedAt, map_end(b));
}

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

std::string mapfile_block_line(const map_block& b)
{
    char buf[64];
    snprintf(buf, sizeof buf, "0x%08llX  0x%08llX  %c\n", (unsigned long long)b.pos, (unsigned long long)b.size,
             b.status);
    return buf;
}

std::string mapfile_text(const mapfile_heading& h, uint64_t currentPos, const std::vector<map_block>& blocks)
{
    std::string text = mapfile_heading_text(h, currentPos);
    for (const map_block& b : blocks) {
        text += mapfile_block_line(b);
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

std::string output_name(const std::string& diskname, const std::string& suffix)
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
    return {.ctx = w, .begin = watch_begin, .read = watch_read, .end = watch_end};
}
