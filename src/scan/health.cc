// SPDX-License-Identifier: MIT
#include "scan/health.h"

#include "scan/health_json.h"
#include "sys/text.h"

// Turns smartctl's JSON answer into a health_reading and puts readings into words.
// health_from_smartctl parses the text, stops with a reason where the document or exit status
// rules a reading out, then has the helpers fill in identity and counters. A value that is absent
// or of the wrong type stays empty instead of becoming zero, and the functions that tell of
// counters rely on that difference. They index kHealthCounterNames by the same number as the
// counters array, so the enum, the names and kHealthCounters must change together.
const health_reading* latest_reading(const disk_health& h)
{
    return h.after ? &*h.after : h.before ? &*h.before : nullptr;
}

const char* verdict_word(health_verdict v)
{
    return v == health_verdict::passed ? "PASSED" : v == health_verdict::failed ? "FAILED" : "unknown";
}


namespace {

using json = nlohmann::json;

constexpr size_t kMaxName = 128;    // a model, serial or firmware text
constexpr size_t kMaxReason = 400;  // smartctl's reason

// A text from the disk's firmware as every output may take it: one line, no
// control character, and short; the outputs escape the rest as they need.
std::string cleaned(const json* v, size_t max)
{
    // get_ptr gives null for a value of another type, so a number where text belongs reads as
    // empty text and throws nothing.
    const std::string* text = v == nullptr ? nullptr : v->get_ptr<const json::string_t*>();
    if (text == nullptr) {
        return "";
    }
    std::string out;
    each_character(*text, [&](size_t at, size_t n, uint32_t cp) {
        // The limit is in bytes and is tested before the piece is added, so a piece goes in whole
        // or not at all: with 127 of 128 bytes used, a two-byte character is left out, not split.
        if (out.size() + n > max) {
            return;
        }
        bool control = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
        out += control || n == 0 ? std::string("?") : text->substr(at, n);
    });
    return out;
}

// A count: a whole number, not negative; anything else is no reading.
std::optional<int64_t> count(const json* v)
{
    // Asked first: the library takes an unsigned number for an integer too.
    const uint64_t* u = v == nullptr ? nullptr : v->get_ptr<const json::number_unsigned_t*>();
    if (u != nullptr) {
        // A value above INT64_MAX would turn negative in the cast, so it counts as no reading.
        return *u <= (uint64_t)INT64_MAX ? std::optional<int64_t>((int64_t)*u) : std::nullopt;
    }
    // Parsed numbers without a minus sign were handled above; a negative number, a fraction such
    // as 1.5 or a quoted "5" ends here with no reading.
    const int64_t* i = v == nullptr ? nullptr : v->get_ptr<const json::number_integer_t*>();
    if (i == nullptr || *i < 0) {
        return std::nullopt;
    }
    return *i;
}

// The raw values of the ATA attributes that count bad sectors; the table
// is searched by number, as names differ from one drive database to another.
void ata_counters(const json& doc, health_reading& r)
{
    const json* table = json_at(&doc, {"ata_smart_attributes", "table"});
    const json::array_t* rows = table == nullptr ? nullptr : table->get_ptr<const json::array_t*>();
    if (rows == nullptr) {
        return;
    }
    static const struct {
        int64_t id;
        health_counter c;
    } kIds[] = {{5, health_counter::reallocated},
                {197, health_counter::pending},
                {198, health_counter::offline_uncorrectable},
                {199, health_counter::udma_crc_errors}};
    for (const json& a : *rows) {
        std::optional<int64_t> id = count(json_member(&a, "id"));
        for (const auto& k : kIds) {
            // An empty id matches no entry. The first row with a readable raw value wins; a row
            // whose value could not be read leaves the slot open for a later row of the same
            // number.
            if (id == k.id && !r.counters[(int)k.c]) {
                r.counters[(int)k.c] = count(json_at(&a, {"raw", "value"}));
            }
        }
    }
}

// On a disk without this log, the null pointer passes through json_member and count, and the three
// slots end up empty. No ATA attribute uses these slots, so the plain assignment overwrites
// nothing.
void nvme_counters(const json& doc, health_reading& r)
{
    const json* log = json_member(&doc, "nvme_smart_health_information_log");
    r.counters[(int)health_counter::media_errors] = count(json_member(log, "media_errors"));
    r.counters[(int)health_counter::error_log_entries] = count(json_member(log, "num_err_log_entries"));
    r.counters[(int)health_counter::percentage_used] = count(json_member(log, "percentage_used"));
}

// smartctl's messages, joined: its reason for what it could not do.
std::string messages(const json& doc)
{
    const json* list = json_at(&doc, {"smartctl", "messages"});
    const json::array_t* items = list == nullptr ? nullptr : list->get_ptr<const json::array_t*>();
    std::string out;
    if (items == nullptr) {
        return out;
    }
    for (const json& m : *items) {
        std::string s = cleaned(json_member(&m, "string"), kMaxReason);
        // A message that does not fit is dropped whole, and a later, shorter one may still get in:
        // with 300 bytes held, one of 150 is skipped and one of 60 is taken.
        if (!s.empty() && out.size() + s.size() < kMaxReason) {
            out += (out.empty() ? "" : "; ") + s;
        }
    }
    return out;
}

// Tests presence, not value: a counter of 0 is a reading, and a temperature alone is enough.
bool any_counter(const health_reading& r)
{
    for (const std::optional<int64_t>& c : r.counters) {
        if (c) {
            return true;
        }
    }
    return false;
}

} // namespace

health_answer health_from_smartctl(std::string_view text, int exitStatus, time_t when)
{
    health_answer a;
    json doc;
    std::string why;
    if (!json_read(text, &doc, &why) || !doc.is_object()) {
        // The reason is empty when the text parsed but its top level is no object, as with "[]";
        // the colon is then left off.
        a.why = "smartctl's answer (exit status " + std::to_string(exitStatus) + ") is no JSON document" +
                (why.empty() ? "" : ": " + why);
        return a;
    }
    std::string said = messages(doc);
    // Only the two lowest bits end the reading here: status 64 goes on to the values, status 2
    // does not, and status 3 is worded by bit 0.
    if ((exitStatus & 3) != 0) {
        a.why = !said.empty() ? said
                : "smartctl exit status " + std::to_string(exitStatus) +
                      ((exitStatus & 1) != 0 ? " (it did not take its command line)"
                                             : " (the disk could not be opened, or gave no identity)");
        return a;
    }
    health_reading& r = a.reading;
    r.when = when;
    r.protocol = cleaned(json_at(&doc, {"device", "protocol"}), kMaxName);
    r.model = cleaned(json_member(&doc, "model_name"), kMaxName);
    r.serial = cleaned(json_member(&doc, "serial_number"), kMaxName);
    r.firmware = cleaned(json_member(&doc, "firmware_version"), kMaxName);
    const json* passed = json_at(&doc, {"smart_status", "passed"});
    const bool* yes = passed == nullptr ? nullptr : passed->get_ptr<const json::boolean_t*>();
    // Without a boolean here the verdict keeps its default, unknown, which is not the same as
    // failed.
    if (yes != nullptr) {
        r.verdict = *yes ? health_verdict::passed : health_verdict::failed;
    }
    ata_counters(doc, r);
    nvme_counters(doc, r);
    r.counters[(int)health_counter::temperature] = count(json_at(&doc, {"temperature", "current"}));
    // Either a verdict or one counter makes a reading. With neither, read stays false, though the
    // identity texts are already filled in.
    if (r.verdict == health_verdict::unknown && !any_counter(r)) {
        a.why = said.empty() ? "no SMART data in smartctl's answer" : said;
        return a;
    }
    a.read = true;
    return a;
}

// A counter present in only one of the readings is no change, as there is no second value to
// compare. The verdict has no such exception: going from unknown to PASSED is told.
std::vector<std::string> health_changes(const health_reading& before, const health_reading& after,
                                        const char* arrow)
{
    std::vector<std::string> out;
    if (before.verdict != after.verdict) {
        out.push_back(std::string("health ") + verdict_word(before.verdict) + " " + arrow + " " +
                      verdict_word(after.verdict));
    }
    for (int i = 0; i < kHealthCounters; i++) {
        if (before.counters[i] && after.counters[i] && *before.counters[i] != *after.counters[i]) {
            out.push_back(std::string(kHealthCounterNames[i].words) + " " + std::to_string(*before.counters[i]) + " " +
                          arrow + " " + std::to_string(*after.counters[i]));
        }
    }
    return out;
}

// The verdict is always given, even as "unknown"; empty counters are left out, while those at 0
// are listed.
std::string health_summary(const health_reading& r)
{
    std::string out = verdict_word(r.verdict);
    for (int i = 0; i < kHealthCounters; i++) {
        if (r.counters[i]) {
            out += std::string(", ") + kHealthCounterNames[i].words + " " + std::to_string(*r.counters[i]);
        }
    }
    return out;
}
