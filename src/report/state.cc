#include "report/state.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

#include "report/state_rules.h"
#include "sys/errline.h"
#include "sys/replace_file.h"
#include "sys/text.h"
#include "sys/units.h"

namespace {

constexpr size_t kMaxString = 16384;  // any quoted value, unescaped; longer fault lines are cut

// ---- Writing ----

std::string quoted(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += (char)c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

template <typename T>
std::string number(T v)
{
    // Shortest text that reads back to the same value; inf, -inf, nan as such.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

const char* const kPhaseWords[] = {"scanning", "stopped", "finished", "gave-up"};
const char* const kKindWords[] = {"file", "block"};
const char* const kMarkWords[] = {"slow", "unreadable", "gave-up"};

struct line_writer {
    std::string out;
    void line(const char* key, const std::string& value)
    {
        out += key;
        out += ' ';
        out += value;
        out += '\n';
    }
    template <typename T>
    requires std::is_arithmetic_v<T>
    void operator()(const char* key, const T& v) { line(key, number(v)); }
    void operator()(const char* key, const std::string& v) { line(key, quoted(v)); }
    void operator()(const char* key, const scan_phase& v) { line(key, kPhaseWords[(int)v]); }
    void operator()(const char* key, const disk_kind& v) { line(key, kKindWords[(int)v]); }
};

// ---- Reading ----

struct line_reader {
    std::string_view text;
    size_t pos = 0;
    int lineNo = 0;
    std::string why;  // the first failure; empty while all is well

    bool ok() const { return why.empty(); }
    void fail(const std::string& w)
    {
        if (why.empty()) {
            why = "line " + std::to_string(lineNo) + ": " + w;
        }
    }
    // The next line, which must be KEY followed by a blank and the rest.
    bool next(const char* key, std::string_view* rest);
    template <typename T>
    requires std::is_arithmetic_v<T>
    void operator()(const char* key, T& v);
    void operator()(const char* key, std::string& v);
    void operator()(const char* key, scan_phase& v);
    void operator()(const char* key, disk_kind& v);
    // The next line's words after KEY, exactly n of them.
    bool words(const char* key, std::string_view* out, size_t n);
};

bool line_reader::next(const char* key, std::string_view* rest)
{
    if (!ok()) {
        return false;
    }
    lineNo++;
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
        fail(pos == text.size() ? std::string("cut short before '") + key + "'" : "cut short in its last line");
        return false;
    }
    std::string_view l = text.substr(pos, nl - pos);
    pos = nl + 1;
    size_t k = strlen(key);
    if (l.size() <= k || l.compare(0, k, key) != 0 || l[k] != ' ') {
        fail(std::string("expected '") + key + "'");
        return false;
    }
    *rest = l.substr(k + 1);
    return true;
}

bool line_reader::words(const char* key, std::string_view* out, size_t n)
{
    std::string_view rest;
    if (!next(key, &rest)) {
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        size_t sp = rest.find(' ');
        out[i] = rest.substr(0, sp);
        if (out[i].empty() || (sp == std::string_view::npos) != (i + 1 == n)) {
            fail(std::string("'") + key + "' wants " + std::to_string(n) + " values");
            return false;
        }
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    return true;
}

template <typename T>
bool parse_number(std::string_view w, T* v)
{
    auto res = std::from_chars(w.data(), w.data() + w.size(), *v);
    return res.ec == std::errc() && res.ptr == w.data() + w.size();
}

template <typename T>
requires std::is_arithmetic_v<T>
void line_reader::operator()(const char* key, T& v)
{
    std::string_view w;
    if (words(key, &w, 1) && !parse_number(w, &v)) {
        fail(std::string("bad value for '") + key + "'");
    }
}

int hex_digit(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The text of a quoted value as quoted() writes it, nothing else.
bool unquote(std::string_view q, std::string* out)
{
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') {
        return false;
    }
    out->clear();
    for (size_t i = 1; i + 1 < q.size(); i++) {
        unsigned char c = (unsigned char)q[i];
        if (c == '"' || c < 0x20 || c == 0x7f) {
            return false;
        }
        if (c == '\\') {
            if (i + 2 >= q.size()) {
                return false;
            }
            char e = q[++i];
            if (e == '\\' || e == '"') {
                c = (unsigned char)e;
            } else if (e == 'n') {
                c = '\n';
            } else if (e == 't') {
                c = '\t';
            } else if (e == 'x' && i + 3 < q.size() && hex_digit(q[i + 1]) >= 0 && hex_digit(q[i + 2]) >= 0) {
                c = (unsigned char)(hex_digit(q[i + 1]) * 16 + hex_digit(q[i + 2]));
                i += 2;
            } else {
                return false;
            }
        }
        if (out->size() >= kMaxString) {
            return false;
        }
        *out += (char)c;
    }
    return true;
}

void line_reader::operator()(const char* key, std::string& v)
{
    std::string_view rest;
    if (next(key, &rest) && !unquote(rest, &v)) {
        fail(std::string("bad text for '") + key + "'");
    }
}

// The index of word w in words, or -1.
template <size_t N>
int word_index(const char* const (&words)[N], std::string_view w)
{
    for (size_t i = 0; i < N; i++) {
        if (w == words[i]) {
            return (int)i;
        }
    }
    return -1;
}

void line_reader::operator()(const char* key, scan_phase& v)
{
    std::string_view w;
    if (words(key, &w, 1)) {
        int i = word_index(kPhaseWords, w);
        i < 0 ? fail(std::string("bad value for '") + key + "'") : (void)(v = (scan_phase)i);
    }
}

void line_reader::operator()(const char* key, disk_kind& v)
{
    std::string_view w;
    if (words(key, &w, 1)) {
        int i = word_index(kKindWords, w);
        i < 0 ? fail(std::string("bad value for '") + key + "'") : (void)(v = (disk_kind)i);
    }
}

// ---- The fields, one list for writing and reading ----

template <typename S, typename V>
void visit_scan(S& s, V& v)
{
    v("disk", s.diskname);
    v("phase", s.phase);
    v("written", s.written);
    v("kind", s.identity.kind);
    v("size", s.identity.size);
    v("major", s.identity.major);
    v("minor", s.identity.minor);
    v("inode", s.identity.inode);
    v("partition-start", s.identity.partStart);
    v("serial", s.identity.serial);
    v("area-begin", s.areaBegin);
    v("area-end", s.areaEnd);
    v("step-bytes", s.stepBytes);
    v("allotted-time", s.allottedTime);
    v("time-begin", s.result.timeBegin);
    v("deadline", s.deadline);
    v("time-end", s.result.timeEnd);
    v("position-mib", s.position);
    v("returned-up-to", s.returnedUpTo);
    v("consecutive-errors", s.consecutiveErrors);
    v("planned-rate", s.plannedRate);
    v("slow", s.result.countSlow);
    v("unreadable", s.result.countUnreadable);
    v("gave-up", s.result.countAborted);
    v("longest-read-time", s.result.longestReadTime);
    v("min-rate", s.result.minRate);
    v("max-rate", s.result.maxRate);
    v("bytes-read", s.result.bytesRead);
    v("bytes-skipped", s.result.bytesSkipped);
    v("yield-seconds", s.result.yieldSeconds);
    v("rated-bytes", s.result.ratedBytes);
    v("rated-seconds", s.result.ratedSeconds);
    v("average-rate", s.result.aveRate);
    v("effective-rate", s.result.effRate);
}

template <typename S, typename V>
void visit_map(S& s, V& v)
{
    v("map-area-end", s.map.areaEnd);
    v("map-limit", s.map.limit);
    v("map-reach", s.map.reach);
    v("map-stopped-at", s.map.stoppedAt);
}

template <typename S, typename V>
void visit_plot(S& s, V& v)
{
    v("plot-area-begin", s.plot.areaBegin);
    v("plot-area-end", s.plot.areaEnd);
    v("plot-bin-width", s.plot.binWidth);
    v("plot-reach", s.plot.reach);
    v("plot-planned-rate", s.plot.plannedRate);
}

// ---- The scan before ----

// "previous-scan finished|gave-up BEGIN END BYTES SLOW UNREADABLE GIVE-UPS",
// only where there was one.
void write_previous(line_writer& w, const scan_saved& s)
{
    if (!s.previous) {
        return;
    }
    const ended_scan& e = *s.previous;
    w.line("previous-scan", std::string(kPhaseWords[(int)(e.gaveUp ? scan_phase::gave_up : scan_phase::finished)]) +
                                ' ' + number(e.timeBegin) + ' ' + number(e.timeEnd) + ' ' + number(e.bytesRead) +
                                ' ' + number(e.countSlow) + ' ' + number(e.countUnreadable) + ' ' +
                                number(e.countAborted));
}

void read_previous(line_reader& r, scan_saved& s)
{
    if (!r.ok() || !r.text.substr(r.pos).starts_with("previous-scan ")) {
        return;
    }
    std::string_view w[7];
    if (!r.words("previous-scan", w, 7)) {
        return;
    }
    ended_scan e;
    int phase = word_index(kPhaseWords, w[0]);
    e.gaveUp = phase == (int)scan_phase::gave_up;
    if ((phase != (int)scan_phase::finished && !e.gaveUp) || !parse_number(w[1], &e.timeBegin) ||
        !parse_number(w[2], &e.timeEnd) || !parse_number(w[3], &e.bytesRead) || !parse_number(w[4], &e.countSlow) ||
        !parse_number(w[5], &e.countUnreadable) || !parse_number(w[6], &e.countAborted)) {
        r.fail("bad previous scan");
        return;
    }
    s.previous = e;
}

// ---- The lists ----

void write_faults(line_writer& w, const scan_saved& s)
{
    std::vector<std::string> lines;
    uint64_t omitted = s.faultLinesOmitted;
    size_t start = 0;
    while (start < s.result.faultLines.size()) {
        size_t nl = s.result.faultLines.find('\n', start);
        size_t end = nl == std::string::npos ? s.result.faultLines.size() : nl;
        if (lines.size() < (size_t)kStateFaultLines) {
            lines.push_back(s.result.faultLines.substr(start, std::min(end - start, kMaxString)));
        } else {
            omitted++;
        }
        start = end + 1;
    }
    w("fault-lines-omitted", omitted);
    w("fault-lines", lines.size());
    for (const std::string& l : lines) {
        w("fault", l);
    }
}

void write_lists(line_writer& w, const scan_saved& s)
{
    std::string counts = number(s.reads.sum);
    for (uint64_t c : s.reads.counts) {
        counts += ' ' + number(c);
    }
    w.line("read-times", counts);
    visit_map(s, w);
    w("map-blocks", s.map.painted.size());
    s.map.painted.for_each([&](const map_block& b) { w.line("block", number(b.pos) + ' ' + number(b.size) + ' ' + b.status); });
    visit_plot(s, w);
    int nbins = 0;
    for (const plot_bin& b : s.plot.bins) {
        nbins += b.bytes != 0 || b.seconds != 0 || b.minRate != 0 || b.steps != 0 || b.flags != 0;
    }
    w("plot-bins", nbins);
    for (int i = 0; i < kPlotBins; i++) {
        const plot_bin& b = s.plot.bins[i];
        if (b.bytes != 0 || b.seconds != 0 || b.minRate != 0 || b.steps != 0 || b.flags != 0) {
            w.line("bin", number(i) + ' ' + number(b.bytes) + ' ' + number(b.seconds) + ' ' + number(b.minRate) +
                              ' ' + number(b.steps) + ' ' + number((unsigned)b.flags));
        }
    }
    w("plot-marks", s.plot.nmarks);
    for (int i = 0; i < s.plot.nmarks && i < kPlotMarks; i++) {
        const plot_mark& m = s.plot.marks[i];
        w.line("mark", std::string(kMarkWords[(int)m.kind]) + ' ' + number(m.count) + ' ' + number(m.pos) + ' ' +
                           number(m.len));
    }
}

// A count of lines to follow: at most max, and no more than the text left
// could hold at minLine bytes each, so a forged count allocates nothing.
bool read_count(line_reader& r, const char* key, size_t max, size_t minLine, size_t* n)
{
    r(key, *n);
    if (r.ok() && (*n > max || *n > (r.text.size() - r.pos) / minLine)) {
        r.fail(std::string("too many for '") + key + "'");
    }
    return r.ok();
}

void read_faults(line_reader& r, scan_saved& s)
{
    size_t n = 0;
    r("fault-lines-omitted", s.faultLinesOmitted);
    if (!read_count(r, "fault-lines", kStateFaultLines, 9, &n)) {
        return;
    }
    std::string line;
    for (size_t i = 0; i < n && r.ok(); i++) {
        r("fault", line);
        s.result.faultLines += line;
        s.result.faultLines += '\n';
    }
}

void read_histogram_line(line_reader& r, scan_saved& s)
{
    std::string_view w[kReadBuckets + 2];
    if (!r.words("read-times", w, kReadBuckets + 2)) {
        return;
    }
    bool good = parse_number(w[0], &s.reads.sum);
    for (int i = 0; i <= kReadBuckets; i++) {
        good = good && parse_number(w[i + 1], &s.reads.counts[i]);
    }
    if (!good) {
        r.fail("bad value for 'read-times'");
    }
}

void read_blocks(line_reader& r, scan_saved& s)
{
    size_t n = 0;
    if (!read_count(r, "map-blocks", SIZE_MAX, 12, &n)) {
        return;
    }
    uint64_t after = 0;  // past the block before
    for (size_t i = 0; i < n && r.ok(); i++) {
        std::string_view w[3];
        map_block b;
        if (!r.words("block", w, 3)) {
            return;
        }
        b.status = w[2].size() == 1 ? w[2][0] : '\0';
        if (!parse_number(w[0], &b.pos) || !parse_number(w[1], &b.size) || b.size == 0 ||
            b.pos + b.size < b.pos || b.pos < after || (b.status != kMapRescued && b.status != kMapFailed)) {
            r.fail("bad block");
            return;
        }
        after = b.pos + b.size;
        s.map.painted.push_back(b);
    }
}

void read_bins(line_reader& r, scan_saved& s)
{
    size_t n = 0;
    if (!read_count(r, "plot-bins", kPlotBins, 14, &n)) {
        return;
    }
    int after = 0;  // the next bin index allowed
    for (size_t i = 0; i < n && r.ok(); i++) {
        std::string_view w[6];
        int at = -1;
        plot_bin b;
        unsigned flags = 0;
        if (!r.words("bin", w, 6)) {
            return;
        }
        if (!parse_number(w[0], &at) || at < after || at >= kPlotBins || !parse_number(w[1], &b.bytes) ||
            !parse_number(w[2], &b.seconds) || !parse_number(w[3], &b.minRate) || !parse_number(w[4], &b.steps) ||
            !parse_number(w[5], &flags) || flags > (kPlotSlow | kPlotUnreadable)) {
            r.fail("bad bin");
            return;
        }
        b.flags = (uint8_t)flags;
        s.plot.bins[at] = b;
        after = at + 1;
    }
}

void read_marks(line_reader& r, scan_saved& s)
{
    size_t n = 0;
    if (!read_count(r, "plot-marks", kPlotMarks, 14, &n)) {
        return;
    }
    s.plot.nmarks = (int)n;
    uint64_t after = 0;  // marks come in order of position
    for (size_t i = 0; i < n && r.ok(); i++) {
        std::string_view w[4];
        plot_mark& m = s.plot.marks[i];
        if (!r.words("mark", w, 4)) {
            return;
        }
        int kind = word_index(kMarkWords, w[0]);
        if (kind < 0 || !parse_number(w[1], &m.count) || !parse_number(w[2], &m.pos) || !parse_number(w[3], &m.len) ||
            m.pos + m.len < m.pos || m.pos < after) {
            r.fail("bad mark");
            return;
        }
        m.kind = (plot_mark_kind)kind;
        after = m.pos;
    }
}

// The first line: which format, if this is a state file at all.
bool read_version(line_reader& r)
{
    std::string_view w;
    if (!r.words("vorsk-state", &w, 1)) {
        r.why = "not a vorsk state file";
        return false;
    }
    int version = 0;
    if (!parse_number(w, &version)) {
        r.why = "not a vorsk state file";
        return false;
    }
    if (version != kStateVersion) {
        r.why = "format version " + std::to_string(version) +
                (version > kStateVersion ? ", newer than this vorsk's (" : ", unknown to this vorsk (") +
                std::to_string(kStateVersion) + ")";
        return false;
    }
    return true;
}

uint64_t add_capped(uint64_t a, uint64_t b)
{
    return a + b < a ? UINT64_MAX : a + b;
}

// What a reader of the fields alone cannot see: values that no scan leaves.
bool consistent(const scan_saved& s, std::string* why)
{
    uint64_t stepMiB = s.stepBytes / mib;
    time_t deadline = 0;
    bool deadlineFits = !__builtin_add_overflow(s.result.timeBegin, s.allottedTime, &deadline);
    uint64_t past = add_capped(s.areaEnd, s.stepBytes);  // the furthest a last step reaches
    const char* bad = s.areaBegin > s.areaEnd                              ? "area ends before it begins"
                      : s.stepBytes % mib != 0 || stepMiB < 1 || stepMiB > 2047 ? "bad step size"
                      : s.allottedTime < 0 || !deadlineFits || s.deadline != deadline ? "bad deadline"
                      : (uint64_t)s.position * mib < s.areaBegin / mib * mib || (uint64_t)s.position * mib > past
                          ? "position outside the area"
                      : s.returnedUpTo < s.areaBegin || s.returnedUpTo > past ? "bytes returned outside the area"
                      : s.consecutiveErrors < 0 || s.result.countSlow < 0 || s.result.countUnreadable < 0 ||
                              s.result.countAborted < 0 ||
                              (s.previous && (s.previous->countSlow < 0 || s.previous->countUnreadable < 0 ||
                                              s.previous->countAborted < 0))
                          ? "negative count"
                      : s.identity.partStart < -1 ? "bad partition start"
                      : s.plot.binWidth == 0 ? "bad plot bin width"
                                             : nullptr;
    if (bad != nullptr) {
        *why = bad;
        return false;
    }
    return true;
}

} // namespace

std::optional<ended_scan> last_ended_scan(const scan_saved& s)
{
    if (!s.diskname.empty() && (s.phase == scan_phase::finished || s.phase == scan_phase::gave_up)) {
        ended_scan e = ended_scan_of(s.result);
        e.gaveUp = s.phase == scan_phase::gave_up;
        return e;
    }
    return s.previous;
}

std::string state_name(const std::string& diskname)
{
    return output_name(diskname, ".state");
}

std::string state_text(const scan_saved& s)
{
    line_writer w;
    w("vorsk-state", kStateVersion);
    visit_scan(s, w);
    write_previous(w, s);
    write_faults(w, s);
    write_lists(w, s);
    w.out += "end\n";
    return w.out;
}

bool state_parse(const std::string& text, scan_saved* out, std::string* why)
{
    *out = scan_saved{};
    line_reader r;
    r.text = text;
    if (read_version(r)) {
        visit_scan(*out, r);
        read_previous(r, *out);
        read_faults(r, *out);
        read_histogram_line(r, *out);
        visit_map(*out, r);
        read_blocks(r, *out);
        visit_plot(*out, r);
        read_bins(r, *out);
        read_marks(r, *out);
    }
    if (r.ok()) {
        r.lineNo++;
        if (text.compare(r.pos, std::string::npos, "end\n") != 0) {
            r.fail(r.pos == text.size() ? "cut short before 'end'" : "expected 'end' as the last line");
        }
    }
    if (!r.ok()) {
        *why = r.why;
        return false;
    }
    return consistent(*out, why) && state_rules_hold(*out, why);
}

bool state_fits(const scan_saved& saved, const scan_config& cfg, const disk_identity& now, std::string* why)
{
    char buf[256];
    if (saved.diskname != cfg.diskname) {
        *why = "it is the state of another disk ('" + shown_name(saved.diskname) + "')";
        return false;
    }
    if (saved.areaBegin != cfg.areaBegin || saved.areaEnd != cfg.areaEnd) {
        snprintf(buf, sizeof buf, "another area (%llu to %llu, was %llu to %llu)", (unsigned long long)cfg.areaBegin,
                 (unsigned long long)cfg.areaEnd, (unsigned long long)saved.areaBegin,
                 (unsigned long long)saved.areaEnd);
        *why = buf;
        return false;
    }
    if (saved.stepBytes != cfg.stepBytes) {
        snprintf(buf, sizeof buf, "another step size (%llu MiB, was %llu MiB)",
                 (unsigned long long)(cfg.stepBytes / mib), (unsigned long long)(saved.stepBytes / mib));
        *why = buf;
        return false;
    }
    return identity_matches(saved.identity, now, why);
}

bool read_state_file(const std::string& path, std::string* text, std::string* why)
{
    // Not blocking: a FIFO under a state file's name must not hang the run.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = errno_text(errno);
        return false;
    }
    struct stat st;
    bool good = fstat(fd, &st) == 0;
    *why = !good ? errno_text(errno) : !S_ISREG(st.st_mode) ? "not a regular file"
                                  : (uint64_t)st.st_size > kStateMaxBytes ? "too long to be a state file"
                                                                          : "";
    text->clear();
    char buf[65536];
    while (why->empty()) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *why = errno_text(errno);
        } else if (text->size() + (size_t)n > kStateMaxBytes) {
            *why = "too long to be a state file";
        } else if (n == 0) {
            break;
        } else {
            text->append(buf, (size_t)n);
        }
    }
    close(fd);
    return why->empty();
}

state_load_end state_load(const std::string& dir, const scan_config& cfg, const disk_identity& now, FILE* flog,
                          scan_saved* out)
{
    std::string path = dir + "/" + state_name(cfg.diskname);
    std::string text;
    std::string why;
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        return state_load_end::none;
    }
    if (read_state_file(path, &text, &why) && state_parse(text, out, &why) && state_fits(*out, cfg, now, &why)) {
        bool ended = out->phase == scan_phase::finished || out->phase == scan_phase::gave_up;
        return ended ? state_load_end::none : state_load_end::resumed;
    }
    std::string bad = path + ".bad";
    if (rename(path.c_str(), bad.c_str()) == 0) {
        fprintf(flog, "State file '%s' not used, %s; kept as '%s', scanning anew\n", shown_name(path).c_str(),
                why.c_str(), shown_name(bad).c_str());
    } else {
        int e = errno;
        fprintf(flog, "State file '%s' not used, %s; cannot keep it as '%s', %s; scanning anew\n",
                shown_name(path).c_str(), why.c_str(), shown_name(bad).c_str(), errno_text(e).c_str());
    }
    *out = scan_saved{};
    return state_load_end::bad;
}

bool state_write(const std::string& dir, const scan_saved& s, FILE* flog)
{
    std::string path = dir + "/" + state_name(s.diskname);
    if (replace_file(path, state_text(s))) {
        return true;
    }
    int e = errno;
    fprintf(flog, "Cannot write state file '%s', %s\n", shown_name(path).c_str(), errno_text(e).c_str());
    return false;
}
