// SPDX-License-Identifier: MIT
#include "report/email.h"

#include "report/health_render.h"
#include "sys/clock.h"
#include "sys/units.h"
#include "sys/text.h"

namespace {

// Sector numbers per line of the list, so that no line grows long.
constexpr size_t kNumbersPerLine = 10;

// What the exact reads found, and the first bad sectors by number.
std::string bad_sector_text(const scan_result& r)
{
    char buf[160];
    snprintf(buf, sizeof buf, "\nBad sectors: %llu (%u bytes each)\nUntried:     %llu bytes\n",
             (unsigned long long)r.badSectors, r.sectorSize, (unsigned long long)r.bytesUntried);
    std::string text = buf;
    if (r.badSectorNumbers.empty()) {
        return text;
    }
    text += "Bad sector numbers:";
    for (size_t i = 0; i < r.badSectorNumbers.size(); i++) {
        text += i % kNumbersPerLine == 0 ? "\n  " : " ";
        text += std::to_string(r.badSectorNumbers[i]);
    }
    text += "\n";
    if (r.badSectors > r.badSectorNumbers.size()) {
        snprintf(buf, sizeof buf, "  ... and %llu more\n",
                 (unsigned long long)(r.badSectors - r.badSectorNumbers.size()));
        text += buf;
    }
    return text;
}

} // namespace

bool email_due(const scan_result& r, const email_settings& e)
{
    bool doSendmail = e.always;
    if (r.countSlow != 0 && e.unhappy) {
        doSendmail = true;
    }
    if ((r.countUnreadable != 0 || r.countGiveUps != 0) && e.error) {
        doSendmail = true;
    }
    return doSendmail && !e.address.empty();
}

std::string email_subject(const scan_config& cfg, const scan_result& r, const char* hostname)
{
    // The names are joined, not formatted, so neither is ever cut short.
    char counts[128];
    snprintf(counts, sizeof counts, " - %d unreadable, %d slow", r.countUnreadable, r.countSlow);
    std::string subject = "vorsk " + shown_name(hostname) + ":" + shown_name(cfg.diskname) + counts;
    if (r.countGiveUps != 0) {
        subject += ", aborted";
    }
    return subject;
}

std::string email_body(const scan_config& cfg, const scan_result& r, const char* hostname, const std::string& alsoIn,
                       const std::string& health)
{
    int elapsed = (int)(r.timeEnd - r.timeBegin);
    char buf[1024];
    std::string body = "Date: " + ctime_text(r.timeEnd) + "\n";
    body += "Host: " + shown_name(hostname) + "\n";
    body += "Disk: " + shown_name(cfg.diskname) + "\n";
    snprintf(buf, sizeof buf, "Size: %.1f GiBytes\n", (double)cfg.areaEnd / (double)kGiB);
    body += buf;
    snprintf(buf, sizeof buf, "Scan: %.1f GiBytes in %d sec (%.1f hrs) at %.0f MiBytes/sec\n",
             (double)r.bytesRead / (double)kGiB, elapsed, (double)elapsed / 3600.0, r.effRate / (double)kMiB);
    body += buf;
    snprintf(buf, sizeof buf,
             "\n"
             "Aborted:    %d\n"
             "Unreadable: %d\n"
             "Slow:       %d\n"
             "Slowest read time: %.3f sec\n"
             "\n"
             "Data rates: min: %.0f, max: %.0f, average: %.0f MiBytes/sec\n",
             r.countGiveUps, r.countUnreadable, r.countSlow, r.longestReadTime, r.minRate / (double)kMiB,
             r.maxRate / (double)kMiB, r.aveRate / (double)kMiB);
    body += buf;
    if (r.exact) {
        body += bad_sector_text(r);
    }
    if (!r.faultLines.empty()) {
        body += "\nError log:\n";
        body += r.faultLines;
    }
    if (r.faultLinesMore > 0) {
        snprintf(buf, sizeof buf, "... and %d more, not shown here: every one is in the log", r.faultLinesMore);
        body += buf;
        body += alsoIn.empty() ? std::string(".\n") : ", " + alsoIn + ".\n";
    }
    body += health;
    body += "\n--\nvorsk\n";
    return body;
}

mail_outcome send_owed_report(const world_seams& world, scan_record& rec, const email_settings& e, FILE* flog)
{
    if (!rec.owed.mail) {
        return mail_outcome::sent;
    }
    // To the address it was owed to; a state saved before the address was
    // kept with the debt owes it to the address of this run, and a run with
    // none keeps it owed: mail takes an empty address without a word and
    // the report would be lost.
    std::string to = rec.owed.mailTo.empty() ? e.address : rec.owed.mailTo;
    if (to.empty()) {
        fprintf(flog,
                "Cannot send e-mail report for '%s': it does not say to whom; the next run with --email-to sends it\n",
                shown_name(rec.diskname).c_str());
        return mail_outcome::failed;
    }
    scan_config cfg;
    cfg.diskname = rec.diskname;
    cfg.areaBegin = rec.areaBegin;
    cfg.areaEnd = rec.areaEnd;
    std::string hostname = world.host.host_name();
    std::string subject = email_subject(cfg, rec.result, hostname.c_str());
    std::string body = email_body(cfg, rec.result, hostname.c_str(), e.alsoIn, health_email(rec.health));
    std::string why;
    mail_outcome o = world.host.mail({"mail", "-s", subject, to}, body, &why);
    if (o == mail_outcome::sent) {
        rec.owed.mail = false;
        rec.owed.mailTo.clear();
        return o;
    }
    // Kept owed: the next run of this disk hands it over again.
    std::string line = "Cannot send e-mail report for '" + shown_name(rec.diskname) + "' to '" + shown_name(to) +
                       "': " + why + "; the next run sends it\n";
    fputs(line.c_str(), flog);
    return o;
}

namespace {

// Only owed here: the report goes out once the state says it is owed, so
// that a run killed around it sends it once.
void email_end(void* ctx, const scan_config&, scan_record& rec, bool reported)
{
    const email_watcher* w = (const email_watcher*)ctx;
    if (reported) {
        rec.owed.mail = email_due(rec.result, w->settings);
        rec.owed.mailTo = rec.owed.mail ? w->settings.address : "";
    }
}

} // namespace

scan_watch email_watch(const email_watcher* w)
{
    return {.ctx = (void*)w, .end = email_end};
}
