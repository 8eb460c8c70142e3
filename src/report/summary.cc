#include "report/summary.h"

#include <climits>
#include <unistd.h>

#include "report/xml.h"
#include "run/prims.h"
#include "run/settings.h"

void finish_rates(scan_state& s)
{
    s.effRate = (double)s.totalCountBytes / (double)(long long)(s.timeEnd - s.timeBegin);
    s.aveRate = average_rate(s);
    xctime(&s.timeEnd, s.nowText, sizeof s.nowText);
}

std::string summary_text(const scan_state& s, const char* diskname)
{
    // The disk name is joined, not formatted, so no name is ever cut short.
    std::string text = std::string("Disk '") + diskname + "'";
    char buf[1024];
    snprintf(buf, sizeof buf,
             " size %.1f GiBytes, %d slow reads, %d unreadable areas, %d aborted, data rate: min: %.0f, max: %.0f, "
             "average: %.0f MiBytes/sec, effective: %.0f MiBytes/sec, elapsed %d sec, longest read time %.3f sec",
             (double)s.size / (double)gib, s.countSlow, s.countUnreadable, s.countAborted,
             s.minRate / (double)mib, s.maxRate / (double)mib, s.aveRate / (double)mib, s.effRate / (double)mib,
             (int)(s.timeEnd - s.timeBegin), s.longestReadTime);
    return text + buf;
}

std::string xml_record(const scan_state& s, const char* hostname, const char* diskname)
{
    std::string r = "<disk>\n";
    for (const std::string& e : {
             xmlEncodeString("host", hostname),
             xmlEncodeString("name", diskname),
             xmlEncodeUint64("size", s.size),
             xmlEncodeInt("timeBegin", (int)s.timeBegin),
             xmlEncodeInt("countSlow", s.countSlow),
             xmlEncodeInt("countUnreadable", s.countUnreadable),
             xmlEncodeInt("countAborted", s.countAborted),
             xmlEncodeDouble("minRate", s.minRate),
             xmlEncodeDouble("maxRate", s.maxRate),
             xmlEncodeDouble("aveRate", s.aveRate),
             xmlEncodeDouble("effRate", s.effRate),
             xmlEncodeDouble("longestReadTime", s.longestReadTime),
             xmlEncodeInt("timeEnd", (int)s.timeEnd),
         }) {
        r += e;
        r += "\n";
    }
    r += "</disk>\n";
    return r;
}

std::string host_name()
{
    char hostname[HOST_NAME_MAX + 1] = {};
    if (gethostname(hostname, sizeof hostname - 1) != 0) {
        return "";
    }
    return hostname;
}

void report_summary(scan_state& s, const char* diskname, FILE* flog, FILE* fsummary, FILE* fxml)
{
    finish_rates(s);
    std::string line = std::string(s.nowText) + ": " + summary_text(s, diskname) + "\n";
    fputs(line.c_str(), flog);
    if (fsummary != nullptr) {
        fputs(line.c_str(), fsummary);
    }
    if (fxml != nullptr) {
        // One write, so the record reaches the file whole as soon as the disk is done.
        std::string record = xml_record(s, host_name().c_str(), diskname);
        fwrite(record.data(), 1, record.size(), fxml);
    }
}
