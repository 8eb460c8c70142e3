// SPDX-License-Identifier: MIT
#include "report/health_render.h"

#include "report/status.h"
#include "report/xml.h"

namespace {

// Builds one reading as an element named by tag, which goes into the markup unescaped, so it must
// already be a valid XML name; health_xml passes "before" and "after".
std::string reading_xml(const char* tag, const health_reading& r)
{
    std::string out = std::string("<") + tag + ">\n" + xml_encode_int64("time", (int64_t)r.when) + "\n" +
                      xml_encode_string("verdict", verdict_word(r.verdict)) + "\n";
    for (int i = 0; i < kHealthCounters; i++) {
        // Tests whether the counter is present, not its value: a counter of 0 is still written,
        // and one the disk did not report leaves no element.
        if (r.counters[i]) {
            out += xml_encode_int64(kHealthCounterNames[i].xml, *r.counters[i]) + "\n";
        }
    }
    return out + "</" + tag + ">\n";
}

// A text from the disk's firmware for the e-mail: other bytes as '?'.
std::string ascii(const std::string& s)
{
    std::string out = s;
    for (char& c : out) {
        c = (unsigned char)c < 0x80 ? c : '?';
    }
    return out;
}

// An empty list gives "", which health_email takes to mean that nothing changed.
std::string joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (const std::string& p : parts) {
        out += (out.empty() ? "" : ", ") + p;
    }
    return out;
}

} // namespace

std::string health_xml(const disk_health& h)
{
    const health_reading* last = latest_reading(h);
    if (last == nullptr) {
        return "";
    }
    // Model, serial and firmware are written once, from the latest reading; reading_xml does not
    // repeat them for each reading.
    std::string out = "<health>\n" + xml_encode_string("model", last->model) + "\n" +
                      xml_encode_string("serial", last->serial) + "\n" + xml_encode_string("firmware", last->firmware) +
                      "\n";
    if (h.before) {
        out += reading_xml("before", *h.before);
    }
    if (h.after) {
        out += reading_xml("after", *h.after);
    }
    // A change needs both readings to compare; with one there are no change elements, just as when
    // nothing changed.
    if (h.before && h.after) {
        for (const std::string& c : health_changes(*h.before, *h.after, kChangeArrow)) {
            out += xml_encode_string("change", c) + "\n";
        }
    }
    return out + "</health>\n";
}

std::string health_email(const disk_health& h)
{
    const health_reading* last = latest_reading(h);
    if (last == nullptr) {
        return "";
    }
    // The report goes to mail without a declared character set: ASCII only.
    std::string out = "\nDisk health (smartctl): model " + ascii(last->model) + ", serial " + ascii(last->serial) +
                      ", firmware " + ascii(last->firmware) + "\n";
    out += "Before the scan: " + (h.before ? health_summary(*h.before) : std::string("not read")) + "\n";
    out += "After the scan:  " + (h.after ? health_summary(*h.after) : std::string("not read")) + "\n";
    // With a reading missing the line is left out, so "Changed: nothing" is said only after a real
    // comparison.
    if (h.before && h.after) {
        // These texts do not pass through ascii(), so the arrow given here must itself be ASCII.
        std::string changes = joined(health_changes(*h.before, *h.after, kAsciiArrow));
        out += "Changed: " + (changes.empty() ? std::string("nothing") : changes) + "\n";
    }
    return out;
}

std::string health_json(const disk_health& h)
{
    const health_reading* last = latest_reading(h);
    if (last == nullptr) {
        return "null";
    }
    std::string out = "{\"time\": " + std::to_string((long long)last->when) +
                      ", \"model\": " + json_string(last->model) + ", \"serial\": " + json_string(last->serial) +
                      ", \"firmware\": " + json_string(last->firmware) + ", \"protocol\": " +
                      json_string(last->protocol) + ", \"verdict\": " + json_string(verdict_word(last->verdict));
    // Unlike in the XML, a missing counter keeps its key with null, so the object has the same
    // keys for every disk.
    for (int i = 0; i < kHealthCounters; i++) {
        out += std::string(", \"") + kHealthCounterNames[i].key + "\": " +
               (last->counters[i] ? std::to_string(*last->counters[i]) : "null");
    }
    // The array is written even when empty, which means either no change or only one reading.
    out += ", \"changes\": [";
    if (h.before && h.after) {
        std::vector<std::string> changes = health_changes(*h.before, *h.after, kChangeArrow);
        for (size_t i = 0; i < changes.size(); i++) {
            out += (i == 0 ? "" : ", ") + json_string(changes[i]);
        }
    }
    return out + "]}";
}
