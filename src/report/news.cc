// SPDX-License-Identifier: MIT
#include "report/news.h"

#include "scan/scan.h"
#include "sys/clock.h"
#include "sys/text.h"
#include "sys/units.h"

namespace {

// The drive's readings that tell of a failing disk: a change of any of them
// is news. Temperature and wear change on a healthy disk too.
constexpr health_counter kTelling[] = {health_counter::reallocated, health_counter::pending,
                                       health_counter::offline_uncorrectable, health_counter::udma_crc_errors,
                                       health_counter::media_errors};

// Any difference in a telling counter is news, a fall as well as a rise: pending sectors going
// from 8 to 0 count too.
bool health_news(const disk_health& h)
{
    // One reading alone has nothing to be compared with.
    if (!h.before || !h.after) {
        return false;
    }
    // A verdict that turns unknown is no news, as it says nothing of the drive; one that goes from
    // unknown to passed or failed is.
    if (h.before->verdict != h.after->verdict && h.after->verdict != health_verdict::unknown) {
        return true;
    }
    for (health_counter c : kTelling) {
        const std::optional<int64_t>& was = h.before->counters[(int)c];
        const std::optional<int64_t>& now = h.after->counters[(int)c];
        // A counter missing from either reading is passed over, so one that merely appears or
        // vanishes is not taken for a change.
        if (was && now && *was != *now) {
            return true;
        }
    }
    return false;
}

news_watcher* watcher(void* ctx)
{
    return static_cast<news_watcher*>(ctx);
}

void on_begin(void* ctx, const scan_config&, const scan_state&)
{
    // -1 means no reading during this scan yet. The watcher serves one scan after another, and the
    // time left from an earlier one could hold back the reading at this scan's first fault.
    watcher(ctx)->lastHealth = -1;
}

// The drive's health is read at the scan's first fault, where the news is,
// and then hourly while it goes on; a clean scan is left to the readings
// before and after it.
void read_health(news_watcher* w, scan_record& rec, double now)
{
    const scan_result& r = rec.result;
    bool faulty = r.countUnreadable > 0 || r.countSlow > 0 || r.countGiveUps > 0;
    if (w->readHealth == nullptr || !faulty) {
        return;
    }
    if (w->lastHealth >= 0 && now - w->lastHealth < kHealthDuringInterval) {
        return;
    }
    // Set before the call, so a reading that fails also waits out the interval and is not tried
    // again at each step.
    w->lastHealth = now;
    w->readHealth(w->healthCtx, &rec);
}

void on_step(void* ctx, const scan_state& s, const step_state& st)
{
    news_watcher* w = watcher(ctx);
    scan_record& rec = *s.rec;
    // Comes before news_due, so a change that this reading shows is told at the same step.
    read_health(w, rec, st.tend);
    unsigned kinds = news_due(rec, w->settings);
    if (kinds == 0) {
        return;
    }
    // news_due masks out what newsTold holds, so each kind is told once per scan even if its mail
    // fails.
    rec.newsTold |= kinds;
    // Added to what is already owed, so news that could not be sent earlier goes out in the same
    // mail.
    rec.owed.news |= kinds;
    rec.owed.newsTo = w->settings.address;
    // Saved before the mail is tried: if the process ends while sending, the state still says what
    // is owed.
    if (w->state != nullptr) {
        state_save(w->state, rec);
    }
    // Sending clears the debt in the record, and this second save carries that to the state;
    // without it the news would be sent again. After a failure the first save still holds.
    if (send_owed_news(*w->world, rec, w->flog) == mail_outcome::sent && w->state != nullptr) {
        state_save(w->state, rec);
    }
    if (w->metrics != nullptr) {
        // Its watcher comes next and writes the file at this step.
        w->metrics->lastWrite = -kMetricsInterval;
    }
}

} // namespace

scan_watch news_watch(news_watcher* w)
{
    // The watch keeps the bare pointer, so w must outlive the scans it watches.
    return {.ctx = w, .begin = on_begin, .step = on_step};
}

unsigned news_due(const scan_record& rec, const email_settings& e)
{
    if (e.address.empty()) {
        return 0;
    }
    unsigned due = 0;
    // Unreadable areas are told only with the error setting on, while health changes need no more
    // than an address.
    if (e.error && rec.result.countUnreadable > 0) {
        due |= kNewsUnreadable;
    }
    if (health_news(rec.health)) {
        due |= kNewsHealth;
    }
    return due & ~rec.newsTold;
}

std::string news_subject(const scan_record& rec, unsigned kinds, const char* hostname)
{
    // Each kind adds its own phrase with a comma, so two read "- unreadable area found, health
    // changed, scan goes on".
    std::string subject = "vorsk " + shown_name(hostname) + ":" + shown_name(rec.diskname) + " -";
    if (kinds & kNewsUnreadable) {
        subject += " unreadable area found,";
    }
    if (kinds & kNewsHealth) {
        subject += " health changed,";
    }
    return subject + " scan goes on";
}

std::string news_body(const scan_record& rec, unsigned kinds, const char* hostname, time_t now)
{
    const scan_result& r = rec.result;
    std::string body = "Date: " + ctime_text(now) + "\n";
    body += "Host: " + shown_name(hostname) + "\n";
    body += "Disk: " + shown_name(rec.diskname) + "\n";
    body += format_text("Scan: at %u of %llu MiBytes, begun %s; its report follows when it ends\n"
                        "\n"
                        "Unreadable: %d\n"
                        "Slow:       %d\n",
                        rec.position, (unsigned long long)(rec.areaEnd / kMiB), ctime_text(r.timeBegin).c_str(),
                        r.countUnreadable, r.countSlow);
    // Only the first of the fault lines is quoted, its line feed included.
    if ((kinds & kNewsUnreadable) && !r.faultLines.empty()) {
        body += "\nFirst fault:\n" + r.faultLines.substr(0, r.faultLines.find('\n') + 1);
    }
    // Both readings are tested again because they are dereferenced just below, whatever kinds
    // says.
    if ((kinds & kNewsHealth) && rec.health.before && rec.health.after) {
        body += "\nHealth changed since the scan began:\n";
        for (const std::string& c : health_changes(*rec.health.before, *rec.health.after, kAsciiArrow)) {
            body += "  " + c + "\n";
        }
    }
    body += "\n--\nvorsk\n";
    return body;
}

mail_outcome send_owed_news(const world_seams& world, scan_record& rec, FILE* flog)
{
    owed_outputs& o = rec.owed;
    // Owing nothing counts as sent, so callers need not test for it first.
    if (o.news == 0) {
        return mail_outcome::sent;
    }
    std::string hostname = world.host.host_name();
    // The text is built from the record as it stands now, so a later attempt tells the current
    // counts.
    std::string subject = news_subject(rec, o.news, hostname.c_str());
    std::string body = news_body(rec, o.news, hostname.c_str(), world.clock.calendar());
    std::string why;
    mail_outcome out = world.host.mail({"mail", "-s", subject, o.newsTo}, body, &why);
    if (out == mail_outcome::sent) {
        // The debt and its address are dropped only once the mail is sent; any other outcome
        // leaves both for the next attempt.
        o.news = 0;
        o.newsTo.clear();
        return out;
    }
    std::string line = "Cannot send e-mail news for '" + shown_name(rec.diskname) + "' to '" + shown_name(o.newsTo) +
                       "': " + why + "; the next run sends it\n";
    fputs(line.c_str(), flog);
    return out;
}
