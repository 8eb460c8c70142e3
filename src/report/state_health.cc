// SPDX-License-Identifier: MIT
// The disk's health readings in the state file: optional lines, so a state
// written before vorsk read them loads as one without readings.
//   health-before WHEN VERDICT [KEY=VALUE ...]
//   health-protocol "..."  health-model "..."  health-serial "..."  health-firmware "..."
#include "report/state_health.h"

namespace {

// Turns a disk's before and after readings into lines of text and back. Each reading is one line
// of time, verdict and counters, followed by its four strings. The verdict is cast to an index
// into this table on writing, and the index found is cast back on reading, so the words must keep
// the order of health_verdict's values.
constexpr const char* kVerdictWords[] = {"unknown", "passed", "failed"};

void write_reading(line_writer& w, const char* key, const health_reading& h)
{
    std::string line = number(h.when) + ' ' + kVerdictWords[(int)h.verdict];
    for (int i = 0; i < kHealthCounters; i++) {
        // A counter without a value is left out, while one that holds 0 is still written, so
        // reading back keeps the two apart.
        if (h.counters[i]) {
            line += std::string(" ") + kHealthCounterNames[i].key + "=" + number(*h.counters[i]);
        }
    }
    w.line(key, line);
    w("health-protocol", h.protocol);
    w("health-model", h.model);
    w("health-serial", h.serial);
    w("health-firmware", h.firmware);
}

// One KEY=VALUE word into its counter; false for a word that is none.
bool read_counter(std::string_view word, health_reading& h)
{
    size_t eq = word.find('=');
    for (int i = 0; i < kHealthCounters && eq != std::string_view::npos; i++) {
        int64_t v = 0;
        // A counter already set no longer matches, so a key given twice ends in false, as a
        // negative value does.
        if (word.substr(0, eq) == kHealthCounterNames[i].key && !h.counters[i] &&
            parse_number(word.substr(eq + 1), &v) && v >= 0) {
            h.counters[i] = v;
            return true;
        }
    }
    return false;
}

void read_reading(line_reader& r, const char* key, std::optional<health_reading>& out)
{
    if (!r.ok() || !r.text.substr(r.pos).starts_with(std::string(key) + " ")) {
        return;
    }
    std::string_view rest;
    if (!r.next(key, &rest)) {
        return;
    }
    health_reading h;
    std::vector<std::string_view> words;
    // '5 passed' gives two words and leaves at on 9, past the size of 8. A space at the end of the
    // line adds an empty word, which fails the reading.
    for (size_t at = 0; at <= rest.size();) {
        size_t sp = std::min(rest.find(' ', at), rest.size());
        words.push_back(rest.substr(at, sp - at));
        at = sp + 1;
    }
    int verdict = words.size() >= 2 ? word_index(kVerdictWords, words[1]) : -1;
    bool good = verdict >= 0 && parse_number(words[0], &h.when);
    for (size_t i = 2; good && i < words.size(); i++) {
        good = read_counter(words[i], h);
    }
    if (!good) {
        r.fail(std::string("bad '") + key + "'");
        return;
    }
    h.verdict = (health_verdict)verdict;
    r("health-protocol", h.protocol);
    r("health-model", h.model);
    r("health-serial", h.serial);
    r("health-firmware", h.firmware);
    out = h;
}

} // namespace

void write_health(line_writer& w, const disk_health& h)
{
    if (h.before) {
        write_reading(w, "health-before", *h.before);
    }
    if (h.after) {
        write_reading(w, "health-after", *h.after);
    }
}

void read_health(line_reader& r, disk_health& h)
{
    // Same order as write_health, since each call looks only at the reader's current place.
    read_reading(r, "health-before", h.before);
    read_reading(r, "health-after", h.after);
}
