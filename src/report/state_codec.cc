// SPDX-License-Identifier: MIT
#include "report/state_codec.h"

#include <cstdio>
#include <cstring>

#include "sys/text.h"

namespace {

int hex_digit(char c)
{
    // Lower case only, as quoted() writes its escapes: 'b' gives 11, while 'B' gives -1.
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// These tables are indexed by the enum's value, so their order must follow the enumerators. The
// words are the file format itself: changing one makes saved states unreadable.
constexpr const char* kPhaseWords[] = {"scanning", "stopped", "finished", "gave-up"};
constexpr const char* kKindWords[] = {"file", "block"};
constexpr const char* kMarkWords[] = {"slow", "unreadable", "gave-up"};
constexpr const char* kVerdictWords[] = {"unknown", "passed", "failed"};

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

template <typename E, size_t N>
bool parse_enum(const char* const (&words)[N], std::string_view w, E& v)
{
    int i = word_index(words, w);
    if (i >= 0) {
        // v is left as it was when no word matches.
        v = (E)i;
    }
    return i >= 0;
}

// One KEY=VALUE word into its counter; false for a word that is none.
bool read_counter(std::string_view word, health_reading& h)
{
    size_t eq = word.find('=');
    for (int i = 0; i < kHealthCounters && eq != std::string_view::npos; i++) {
        int64_t v = 0;
        // A counter already set refuses its key a second time, so a repeated key makes the whole
        // line bad, as does a negative value or an unknown key.
        if (word.substr(0, eq) == kHealthCounterNames[i].key && !h.counters[i] &&
            parse_number(word.substr(eq + 1), &v) && v >= 0) {
            h.counters[i] = v;
            return true;
        }
    }
    return false;
}

} // namespace

std::string quoted(const std::string& s)
{
    std::string out = "\"";
    // Taken as unsigned, so bytes from 0x80 up, as in UTF-8 text, are not negative and do not fall
    // under the control test; they are written as they are.
    for (unsigned char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += (char)c;
        } else if (c == '\n') {
            // A line break has to be escaped, since the reader cuts the text into lines before it
            // looks at quotes.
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

bool unquote(std::string_view q, std::string* out)
{
    // With the size tested, a lone quote cannot serve as both the opening and the closing one.
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') {
        return false;
    }
    out->clear();
    for (size_t i = 1; i + 1 < q.size(); i++) {
        unsigned char c = (unsigned char)q[i];
        // These bytes may come only as escapes; a bare quote before the last place means the value
        // ended early.
        if (c == '"' || c < 0x20 || c == 0x7f) {
            return false;
        }
        if (c == '\\') {
            // The character after the backslash must not be the closing quote. In the three
            // characters "\" i is 1, and 1 + 2 reaches the size, so it is refused.
            if (i + 2 >= q.size()) {
                return false;
            }
            char e = q[++i];
            if (e == '\\' || e == '"') {
                c = (unsigned char)e;
            } else if (e == 'n') {
                c = '\n';
            } else if (e == 't') {
                // i now stands on the x, and both digits must lie before the closing quote. For
                // "\x1f", of size 6, i is 2 and 2 + 3 < 6 holds; the value is 1 * 16 + 15 = 31.
                c = '\t';
            } else if (e == 'x' && i + 3 < q.size() && hex_digit(q[i + 1]) >= 0 && hex_digit(q[i + 2]) >= 0) {
                c = (unsigned char)(hex_digit(q[i + 1]) * 16 + hex_digit(q[i + 2]));
                i += 2;
            } else {
                return false;
            }
        }
        // The limit counts unescaped bytes, so a text of exactly kMaxString still passes. On
        // failure *out keeps what was read so far.
        if (out->size() >= kMaxString) {
            return false;
        }
        *out += (char)c;
    }
    return true;
}

// ---- Values of one word ----

std::string word_of(const char& c)
{
    return std::string(1, c);
}

std::string word_of(const scan_phase& v)
{
    return kPhaseWords[(int)v];
}

std::string word_of(const disk_kind& v)
{
    return kKindWords[(int)v];
}

std::string word_of(const plot_mark_kind& v)
{
    return kMarkWords[(int)v];
}

std::string word_of(const ended_as<const bool>& v)
{
    return word_of(v.gaveUp ? scan_phase::gave_up : scan_phase::finished);
}

bool parse_word(std::string_view w, char& c)
{
    // An empty or longer word leaves c at zero and is refused.
    c = w.size() == 1 ? w[0] : '\0';
    return w.size() == 1;
}

bool parse_word(std::string_view w, scan_phase& v)
{
    return parse_enum(kPhaseWords, w, v);
}

bool parse_word(std::string_view w, disk_kind& v)
{
    return parse_enum(kKindWords, w, v);
}

bool parse_word(std::string_view w, plot_mark_kind& v)
{
    return parse_enum(kMarkWords, w, v);
}

bool parse_word(std::string_view w, const ended_as<bool>& v)
{
    // Starting from a phase that is no ending, an unknown word cannot pass for finished. "stopped"
    // is a known word but is refused as well, with gaveUp false.
    scan_phase phase = scan_phase::scanning;
    v.gaveUp = parse_word(w, phase) && phase == scan_phase::gave_up;
    return v.gaveUp || phase == scan_phase::finished;
}

// ---- The writer ----

void line_writer::operator()(const char* key, const std::vector<uint64_t>& numbers)
{
    std::string l;
    for (uint64_t n : numbers) {
        append_words(l, n);
    }
    // An empty list still gives the key and a blank, which next() demands; the reader then finds
    // nothing after it and returns an empty list.
    put(key, l);
}

void line_writer::operator()(const char* key, const health_reading& h)
{
    std::string l = number(h.when) + ' ' + kVerdictWords[(int)h.verdict];
    for (int i = 0; i < kHealthCounters; i++) {
        // Counters without a value are left out, so a reading with none is just the time and the
        // verdict.
        if (h.counters[i]) {
            l += std::string(" ") + kHealthCounterNames[i].key + "=" + number(*h.counters[i]);
        }
    }
    put(key, l);
}

void line_writer::lines(const char* key, const std::string& text, size_t n)
{
    for (std::string_view l : lines_of(text)) {
        // Fewer than n lines are written when the text runs out first, but the reader's lines()
        // wants exactly n, so the count saved must match what the text holds.
        if (n-- == 0) {
            break;
        }
        (*this)(key, std::string(l.substr(0, kMaxString)));
    }
}

const plot_data& line_writer::made(const plot_box& p)
{
    // A scan that kept no picture saves an empty one.
    static const plot_data kNone{};
    return p ? *p : kNone;
}

// ---- The reader ----

bool line_reader::at(const char* key) const
{
    // The blank belongs to the match, so a key that merely begins another key is not taken for it.
    // Nothing is consumed, and after a failure the answer is false.
    return ok() && text.substr(pos).starts_with(std::string(key) + ' ');
}

bool line_reader::next(const char* key, std::string_view* rest)
{
    if (!ok()) {
        return false;
    }
    // Counted before the line is looked at, so that a failure names this line.
    lineNo++;
    // Only the pointer is kept, for valid() to name later, so the key must outlive the reader's
    // use of it, as a literal does.
    lastKey = key;
    size_t nl = text.find('\n', pos);
    // Even the last line must end in a line break. Text that stops at a line's start is missing
    // whole lines; otherwise it was cut within one.
    if (nl == std::string_view::npos) {
        fail(pos == text.size() ? std::string("cut short before '") + key + "'" : "cut short in its last line");
        return false;
    }
    std::string_view l = text.substr(pos, nl - pos);
    pos = nl + 1;
    size_t k = strlen(key);
    // The length is tested first, so that l[k] exists.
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
        // A blank must follow every word but the last. With n = 2, "3 4" passes, "3" fails at the
        // first word and "3 4 5" at the second; an empty word shows a doubled blank.
        if (out[i].empty() || (sp == std::string_view::npos) != (i + 1 == n)) {
            fail(std::string("'") + key + "' wants " + std::to_string(n) + " values");
            return false;
        }
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    return true;
}

bool line_reader::version(const char* key, int version)
{
    std::string_view w;
    int v = 0;
    if (!words(key, &w, 1) || !parse_number(w, &v)) {
        // Set directly, in place of the line message that words() may have left: a file that fails
        // here is most likely of another kind altogether.
        why = "not a vorsk state file";
        return false;
    }
    if (v != version) {
        why = "format version " + std::to_string(v) +
              (v > version ? ", newer than this vorsk's (" : ", unknown to this vorsk (") + std::to_string(version) +
              ")";
        return false;
    }
    return true;
}

void line_reader::last(const char* key)
{
    if (!ok()) {
        return;
    }
    lineNo++;
    // Compares all the text that is left, so anything after the last line is refused too.
    if (text.substr(pos) != std::string(key) + '\n') {
        fail(pos == text.size() ? std::string("cut short before '") + key + "'"
                                : std::string("expected '") + key + "' as the last line");
    }
}

void line_reader::operator()(const char* key, std::string& v)
{
    std::string_view rest;
    // When next() fails it has already recorded the reason; only a bad quoted text is told here.
    if (next(key, &rest) && !unquote(rest, &v)) {
        fail(std::string("bad text for '") + key + "'");
    }
}

// In rising order, at most kMaxBadSectorsNamed of them.
void line_reader::operator()(const char* key, std::vector<uint64_t>& numbers)
{
    std::string_view rest;
    if (!next(key, &rest)) {
        return;
    }
    // The least number the next one may be. After 5 it is 6, so a second 5 is refused.
    uint64_t after = 0;
    while (!rest.empty()) {
        size_t blank = rest.find(' ');
        uint64_t n = 0;
        if (!parse_number(rest.substr(0, blank), &n) || n < after || numbers.size() >= (size_t)kMaxBadSectorsNamed) {
            valid(false);
            return;
        }
        numbers.push_back(n);
        after = n + 1;
        rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
    }
}

// "WHEN VERDICT [KEY=VALUE ...]"
void line_reader::operator()(const char* key, health_reading& h)
{
    std::string_view rest;
    if (!next(key, &rest)) {
        return;
    }
    std::vector<std::string_view> words;
    // Empty pieces are kept as words, so a doubled blank is not skipped but makes the line bad
    // further down.
    for (size_t at = 0; at <= rest.size();) {
        size_t sp = std::min(rest.find(' ', at), rest.size());
        words.push_back(rest.substr(at, sp - at));
        at = sp + 1;
    }
    // The size is tested before the first two words are touched. The counters follow from the
    // third word on, and the first bad one ends the loop.
    bool good = words.size() >= 2 && parse_enum(kVerdictWords, words[1], h.verdict) && parse_number(words[0], &h.when);
    for (size_t i = 2; good && i < words.size(); i++) {
        good = read_counter(words[i], h);
    }
    if (!good) {
        fail(std::string("bad '") + key + "'");
    }
}

void line_reader::flag(const char* key, bool& on)
{
    // Without the line the flag is left as it was, not cleared, so it should start out false.
    if (!at(key)) {
        return;
    }
    int one = 0;
    (*this)(key, one);
    // The writer puts this line only for a set flag, so a value other than 1, even 0, is refused.
    valid(one == 1);
    on = true;
}

void line_reader::lines(const char* key, std::string& text, size_t n)
{
    std::string line;
    for (size_t i = 0; i < n && ok(); i++) {
        (*this)(key, line);
        // Puts back the line break that the writer's split took off.
        text += line + '\n';
    }
}

void line_reader::count(const char* key, size_t& n, size_t max, size_t minLine)
{
    (*this)(key, n);
    // Must pass before room is made for n entries. With 100 bytes left and minLine 10, at most 10
    // are believed, whatever max allows. minLine must not be 0.
    if (ok() && (n > max || n > left() / minLine)) {
        fail(std::string("too many for '") + key + "'");
    }
}
