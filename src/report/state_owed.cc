// SPDX-License-Identifier: MIT
#include "report/state_owed.h"

#include <string>
#include <vector>

#include "sys/text.h"

namespace {

// Keeps what a scan still has to deliver, summary lines, a mail and news, as optional lines of the
// state. The writer leaves out what is empty, zero or false; the reader looks ahead with this
// function to tell which lines are there, and takes them in the order they were written. Values
// that parse but break a rule fail the reader.
bool starts(const line_reader& r, const char* key)
{
    return r.ok() && r.text.substr(r.pos).starts_with(std::string(key) + ' ');
}

// "KEY 1", where the state has it: the flag set.
void read_flag(line_reader& r, const char* key, bool* flag)
{
    if (!starts(r, key)) {
        return;
    }
    int on = 0;
    r(key, on);
    // A false flag has no line at all, so 1 is the one value the writer puts out.
    if (r.ok() && on != 1) {
        r.fail(std::string("bad value for '") + key + "'");
    }
    *flag = true;
}

// What --email-to takes: the address goes to mail as an argument, so one
// that begins with '-' would be read as an option, and a line feed would
// split it.
bool mail_address_ok(const std::string& a)
{
    if (a.empty() || a[0] == '-' || a.size() > 1024) {
        return false;
    }
    for (char c : a) {
        // Without the cast, a platform with signed char would see the bytes of UTF-8 letters as
        // negative and refuse them as below 0x20.
        if ((unsigned char)c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

} // namespace

void write_owed(line_writer& w, const scan_record& s)
{
    const owed_outputs& o = s.owed;
    if (!o.summaryLines.empty()) {
        std::vector<std::string_view> lines = lines_of(o.summaryLines);
        w("owed-summary-from", o.summaryFrom);
        w("owed-summary-lines", lines.size());
        for (std::string_view l : lines) {
            w("owed-line", std::string(l.substr(0, kMaxString)));
        }
    }
    if (o.mail) {
        w("owed-mail", 1);
        if (!o.mailTo.empty()) {
            w("owed-mail-to", o.mailTo);
        }
    }
    if (o.news != 0) {
        w("owed-news", o.news);
        w("owed-news-to", o.newsTo);
    }
    if (s.newsTold != 0) {
        w("news-told", s.newsTold);
    }
    if (s.runGoesOn) {
        w("run-goes-on", 1);
    }
}

void read_owed(line_reader& r, scan_record& s)
{
    owed_outputs& o = s.owed;
    if (starts(r, "owed-summary-from")) {
        size_t n = 0;
        r("owed-summary-from", o.summaryFrom);
        r("owed-summary-lines", n);
        // Bounds n by the text left before the loop trusts it: with 120 bytes left, at most 10
        // lines may be claimed.
        if (r.ok() && (o.summaryFrom < -1 || n == 0 || n > (r.text.size() - r.pos) / 12)) {
            r.fail("bad owed summary lines");
            return;
        }
        std::string line;
        for (size_t i = 0; i < n && r.ok(); i++) {
            r("owed-line", line);
            o.summaryLines += line + '\n';
        }
    }
    read_flag(r, "owed-mail", &o.mail);
    if (o.mail && starts(r, "owed-mail-to")) {
        r("owed-mail-to", o.mailTo);
        if (r.ok() && !mail_address_ok(o.mailTo)) {
            r.fail("bad owed mail address");
        }
    }
    if (starts(r, "owed-news")) {
        r("owed-news", o.news);
        r("owed-news-to", o.newsTo);
        if (r.ok() && (o.news == 0 || (o.news & ~kNewsKinds) != 0 || !mail_address_ok(o.newsTo))) {
            r.fail("bad owed news");
        }
    }
    if (starts(r, "news-told")) {
        r("news-told", s.newsTold);
        // News owed must be among the news told: owed 3 with told 1 leaves 3 & ~1 = 2, so the
        // state is refused.
        if (r.ok() && (s.newsTold == 0 || (s.newsTold & ~kNewsKinds) != 0 || (o.news & ~s.newsTold) != 0)) {
            r.fail("bad news told");
        }
    }
    read_flag(r, "run-goes-on", &s.runGoesOn);
}
