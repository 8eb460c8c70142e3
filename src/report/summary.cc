// SPDX-License-Identifier: MIT
#include "report/summary.h"

#include "report/health_render.h"
#include "report/xml.h"
#include "sys/clock.h"
#include "sys/units.h"
#include "sys/text.h"

// Turns the result of a scan into a one-line summary and an XML record, and hands both out when
// the scan ends. The watch from summary_watch calls summary_end, which builds the line once for
// the log and for the record's owed lines, then writes the XML. The size shown is where the area
// ends, not its length: a scan from 10 to 100 GiB says 100.0.
std::string summary_text(const scan_config& cfg, const scan_result& r)
{
    // The disk name is joined, not formatted, so no name is ever cut short.
    std::string text = "Disk '" + shown_name(cfg.diskname) + "'";
    char buf[1024];
    snprintf(buf, sizeof buf,
             " size %.1f GiBytes, %d slow reads, %d unreadable areas, %d aborted, data rate: min: %.0f, max: %.0f, "
             "average: %.0f MiBytes/sec, effective: %.0f MiBytes/sec, elapsed %d sec, longest read time %.3f sec",
             (double)cfg.areaEnd / (double)kGiB, r.countSlow, r.countUnreadable, r.countGiveUps,
             r.minRate / (double)kMiB, r.maxRate / (double)kMiB, r.aveRate / (double)kMiB, r.effRate / (double)kMiB,
             (int)(r.timeEnd - r.timeBegin), r.longestReadTime);
    return text + buf;
}

// Names are made safe by xml_encode_string, but extra goes in as it is, so it must already be
// escaped. hostname must not be null, as a std::string is made from it.
std::string xml_record(const scan_config& cfg, const scan_result& r, const char* hostname, const std::string& extra)
{
    std::string rec = "<disk>\n";
    for (const std::string& e : {
             xml_encode_string("host", hostname),
             xml_encode_string("name", cfg.diskname),
             xml_encode_uint64("size", cfg.areaEnd),
             xml_encode_int64("timeBegin", (int64_t)r.timeBegin),
             xml_encode_int("countSlow", r.countSlow),
             xml_encode_int("countUnreadable", r.countUnreadable),
             xml_encode_int("countAborted", r.countGiveUps),
             xml_encode_double("minRate", r.minRate),
             xml_encode_double("maxRate", r.maxRate),
             xml_encode_double("aveRate", r.aveRate),
             xml_encode_double("effRate", r.effRate),
             xml_encode_double("longestReadTime", r.longestReadTime),
             xml_encode_int64("timeEnd", (int64_t)r.timeEnd),
         }) {
        rec += e;
        rec += "\n";
    }
    // Only an exact scan has these elements, so a reader must treat them as optional.
    if (r.exact) {
        rec += xml_encode_uint64("sectorSize", r.sectorSize) + "\n";
        rec += xml_encode_uint64("badSectors", r.badSectors) + "\n";
        rec += xml_encode_uint64("bytesUntried", r.bytesUntried) + "\n";
    }
    rec += extra;
    rec += "</disk>\n";
    return rec;
}

namespace {

void summary_end(void* ctx, const scan_config& cfg, scan_record& rec, bool reported)
{
    const summary_outputs* out = (const summary_outputs*)ctx;
    if (!reported) {
        return;
    }
    std::string line = ctime_text(rec.result.timeEnd) + ": " + summary_text(cfg, rec.result) + "\n";
    fputs(line.c_str(), out->log);
    // The summary stream is only tested here, not written; appending keeps lines the record still
    // owes.
    if (out->summary != nullptr) {
        // Owed until the state holds it: the outbox hands it over after the save.
        rec.owed.lines += line;
    }
    if (out->xml != nullptr) {
        write_xml_record(out->xml, out->host, cfg, rec.result, health_xml(rec.health));
    }
}

} // namespace

void write_xml_record(FILE* xml, const std::string& host, const scan_config& cfg, const scan_result& r,
                      const std::string& extra)
{
    std::string record = xml_record(cfg, r, host.c_str(), extra);
    // Nothing is flushed here: the record goes out at once only on an unbuffered stream, as
    // xml_results_open makes it.
    fwrite(record.data(), 1, record.size(), xml);
}

scan_watch summary_watch(const summary_outputs* out)
{
    // Only the pointer is kept, so *out must outlive the watch; the cast drops const, which
    // summary_end restores.
    return {.ctx = (void*)out, .end = summary_end};
}
