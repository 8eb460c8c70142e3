// SPDX-License-Identifier: MIT
#include "report/plot_watch.h"


#include "report/mapfile.h"
#include "scan/scan.h"
#include "sys/clock.h"
#include "sys/errline.h"
#include "sys/text.h"

namespace {

// Draws a disk's picture when its scan ends and puts it in place of the disk's SVG file.
// plot_watch hooks only watch_end to the scan; heading_of gathers what plot_svg tells in words. A
// scan that did not reach its reports leaves the file untouched.
plot_heading heading_of(const std::string& host, const scan_config& cfg, const scan_result& r)
{
    plot_heading h;
    h.diskname = cfg.diskname;
    h.hostname = host;
    h.beginText = ctime_text(r.timeBegin);
    h.endText = ctime_text(r.timeEnd);
    h.scan = r;
    h.elapsedSeconds = (double)(r.timeEnd - r.timeBegin);
    return h;
}

void watch_end(void* ctx, const scan_config& cfg, scan_record& rec, bool reported)
{
    plot_watcher* w = (plot_watcher*)ctx;
    if (!reported) {
        return;
    }
    std::string path = w->dir + "/" + output_name(cfg.diskname, ".svg");
    // rec.plot has to be set for a scan that reports.
    if (int e = replace_text(*w->files, path, plot_svg(heading_of(w->host, cfg, rec.result), *rec.plot)); e != 0) {
        // Not cleared here, so one failure still shows after later disks succeed.
        w->lost = true;
        fprintf(w->flog, "Cannot write plot file '%s', %s\n", shown_name(path).c_str(), errno_text(e).c_str());
    }
}

} // namespace

scan_watch plot_watch(plot_watcher* w)
{
    return {.ctx = w, .end = watch_end};
}
