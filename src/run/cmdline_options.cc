// SPDX-License-Identifier: MIT
#include "run/cmdline_options.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "sys/text.h"

// Turns the options into changes of one command_line: each row of kOptions names a function that
// stores a value in the settings or appends an action. Settings are overwritten, so the later of
// two options that set the same field wins, while actions pile up in the order given. A value out
// of range goes through refuse_value, which only records the end and the message; it stops nothing
// by itself, so the setters return right after it and the caller has to look at c.end. usage_text
// reads the same settings back to show the limits in force.
void refuse_value(command_line& c, const std::string& line)
{
    c.end = parse_end::bad_value;
    c.message = line + "\n";
}

namespace {

// The two zeros are the size and offset, which matter only to a disk; the rows below use this for
// files alone. The name is copied into the action's string, so it does not depend on the
// argument's storage.
void add_action(command_line& c, cmd_kind kind, const char* name)
{
    c.actions.push_back(cmd_action{kind, name, 0, 0});
}

// Seconds as a signed 32-bit count, as the run line and the time shares hold them.
constexpr uint64_t kMaxSeconds = INT_MAX;
// About 24855.13 days. The cast comes before the division, as whole-number division would drop the
// fraction. The bound keeps the seconds computed from a number of days within an int.
constexpr double kMaxDays = (double)INT_MAX / 86400.0;

// Zero is accepted here, as it asks for a scan as quick as possible.
void set_scrub_time(command_line& c, const char* v)
{
    uint64_t n = 0;
    if (!parse_whole(v, kMaxSeconds, &n)) {
        refuse_value(c, std::string("Invalid scrub time '") + v + "': it must be a whole number of seconds from 0 to 2147483647");
        return;
    }
    // The cast loses nothing, since parse_whole was given INT_MAX as its maximum.
    c.settings.scrubTime = (int)n;
}

// Sets the same field as --scrub-time, in seconds, so whichever of the two comes later holds. Only
// the upper bound is checked, because parse_decimal takes no sign and so yields nothing negative.
void set_scrub_days(command_line& c, const char* v)
{
    double days = 0;
    if (!parse_decimal(v, &days) || days > kMaxDays) {
        refuse_value(c, std::string("Invalid scrub time '") + v + "' days: it must be a number of days from 0 to 24855, such as 7 or 0.5");
        return;
    }
    // Rounded to the nearest second, not cut off: 0.5 days gives 43200, and 0.00001 days (0.864 s)
    // gives 1, where cutting off would give 0 and so ask for the quickest scan.
    c.settings.scrubTime = (int)std::lround(days * 86400.0);
}

void set_overdue_days(command_line& c, const char* v)
{
    double days = 0;
    // The parse stands first, so the range is tested only on a number that was really read.
    if (!parse_decimal(v, &days) || days < 1 || days > 3660) {
        refuse_value(c, std::string("Invalid overdue time '") + v + "' days: it must be a number of days from 1 to 3660, such as 40 or 14");
        return;
    }
    // 40 days become 3456000 seconds, and the upper bound of 3660 days becomes 316224000.
    c.settings.overdueSeconds = std::llround(days * 86400.0);
}

void set_read_size(command_line& c, const char* v)
{
    uint64_t n = 0;
    if (!parse_whole(v, 2047, &n) || n < 1) {
        // 0 MiB would never advance and 2048 MiB overflows the step's byte count.
        refuse_value(c, std::string("Invalid read size '") + v + "' MiB: it must be a whole number from 1 to 2047");
        return;
    }
    // The shift multiplies by 1048576 while n still has 64 bits, and only then is the result
    // narrowed: 10 gives 10485760, and the largest value, 2047, gives 2146435072, just under
    // INT_MAX.
    c.settings.stepBytes = (int)(n << 20);
}

// Unlike the read size, a count of 0 is accepted; the maximum is what the int field can hold.
void set_too_many(command_line& c, const char* v)
{
    uint64_t n = 0;
    if (!parse_whole(v, INT_MAX, &n)) {
        refuse_value(c, std::string("Invalid count of I/O errors '") + v + "': it must be a whole number from 0 to 2147483647");
        return;
    }
    c.settings.limits.tooManyIOerrors = (int)n;
}

// Shared by both read-time options. The number is parsed straight into the setting that out points
// to, with no range of its own beyond what parse_decimal accepts, so 0 passes. The rows that call
// it can drop the result, since a refusal is already recorded in c.
bool read_time(command_line& c, const char* v, double* out)
{
    if (!parse_decimal(v, out)) {
        refuse_value(c, std::string("Invalid read time '") + v + "': it must be a number of seconds, such as 1 or 0.5");
        return false;
    }
    return true;
}

void set_email_to(command_line& c, const char* v)
{
    // The address goes to mail as an argument: one that begins with '-'
    // would be taken as an option of mail's.
    if (v[0] == '-' || v[0] == '\0') {
        // The address may hold anything, so it is shown with control characters escaped, which
        // keeps the message to one line.
        refuse_value(c, "Invalid e-mail address '" + shown_name(v) + "': it must not be empty or begin with '-'");
        return;
    }
    c.settings.email.address = v;
}

// Sets only the length of the wait; yielding itself is turned on by --yield, and the two may come
// in either order.
void set_quiet_ms(command_line& c, const char* v)
{
    uint64_t n = 0;
    if (!parse_whole(v, 60000, &n) || n < 1) {
        refuse_value(c, std::string("Invalid quiet time '") + v + "' ms: it must be a whole number from 1 to 60000");
        return;
    }
    c.settings.yieldQuietMs = (int)n;
}

// A cap below 0.1 MiB/s would show as 0.0 in the log; above 1 TiB/s no disk reads.
constexpr double kMinRateCap = 0.1;
constexpr double kMaxRateCap = 1048576;

void set_rate_cap(command_line& c, const char* v)
{
    double rate = 0;
    if (!parse_decimal(v, &rate) || rate < kMinRateCap || rate > kMaxRateCap) {
        refuse_value(c, std::string("Invalid rate cap '") + shown_name(v) +
                            "' MiB/sec: it must be a number of MiB per second from 0.1 to 1048576, such as 50 or 2.5");
        return;
    }
    // Kept in bytes per second, while the option is in MiB per second: 2.5 becomes 2621440.
    c.settings.rateCap = rate * 1048576.0;
}

// Only sets the time limit for an area; it does not turn on the exact search, which needs
// --exact-bad-sectors. The limit runs from one second to one day.
void set_area_time(command_line& c, const char* v)
{
    uint64_t n = 0;
    if (!parse_whole(v, 86400, &n) || n < 1) {
        refuse_value(c, std::string("Invalid area time '") + v + "' sec: it must be a whole number from 1 to 86400");
        return;
    }
    c.settings.exact.areaSeconds = (double)n;
}

// The first character decides, so an empty value is refused too. Whether the program exists is not
// looked at here.
void set_smartctl(command_line& c, const char* v)
{
    // Run as root: a relative name would depend on the folder vorsk was started in.
    if (v[0] != '/') {
        refuse_value(c, "Invalid smartctl program '" + shown_name(v) + "': it must be an absolute path");
        return;
    }
    c.settings.smartctl = v;
}

// takesValue has to agree with the function in the row: those marked false ignore their second
// argument, while those marked true read it as a string. The lambdas capture nothing, which is
// what lets them convert to the plain function pointer option_fn.
const option_row kOptions[] = {
    {"--scrub-time", true, set_scrub_time},
    {"--scrub-time-days", true, set_scrub_days},
    {"--overdue-days", true, set_overdue_days},
    {"--readsize-MiB", true, set_read_size},
    {"--too-many-ioerrors", true, set_too_many},
    {"--too-slow-read-time", true,
     [](command_line& c, const char* v) { read_time(c, v, &c.settings.limits.extremelySlowReadTime); }},
    {"--slow-read-time", true, [](command_line& c, const char* v) { read_time(c, v, &c.settings.limits.slowReadTime); }},
    {"--progress", false, [](command_line& c, const char*) { c.settings.doProgress = true; }},
    {"--ionice", false, [](command_line& c, const char*) { c.settings.doIonice = true; }},
    {"-o", true, [](command_line& c, const char* v) { add_action(c, cmd_kind::open_log_write, v); }},
    {"-a", true, [](command_line& c, const char* v) { add_action(c, cmd_kind::open_log_append, v); }},
    {"--log-stdout", false, [](command_line& c, const char*) { c.settings.logToStdout = true; }},
    {"--summary", true, [](command_line& c, const char* v) { add_action(c, cmd_kind::open_summary, v); }},
    {"--xml", true, [](command_line& c, const char* v) { add_action(c, cmd_kind::open_xml, v); }},
    {"--email-always", false, [](command_line& c, const char*) { c.settings.email.always = true; }},
    {"--email-unhappy", false,
     [](command_line& c, const char*) {
         // Asking for mail on unhappiness also asks for mail on errors, but the way back is
         // separate: --email-unhappy followed by --no-email-unhappy leaves error on, and
         // --no-email-error placed before --email-unhappy is undone by it.
         c.settings.email.unhappy = true;
         c.settings.email.error = true;
     }},
    {"--email-error", false, [](command_line& c, const char*) { c.settings.email.error = true; }},
    {"--no-email-unhappy", false, [](command_line& c, const char*) { c.settings.email.unhappy = false; }},
    {"--no-email-error", false, [](command_line& c, const char*) { c.settings.email.error = false; }},
    {"--email-to", true, set_email_to},
    {"--email-at-once", false, [](command_line& c, const char*) { c.settings.email.atOnce = true; }},
    {"--mapfile-dir", true, [](command_line& c, const char* v) { c.settings.mapfileDir = v; }},
    {"--metrics", true, [](command_line& c, const char* v) { c.settings.metricsFile = v; }},
    {"--plot-dir", true, [](command_line& c, const char* v) { c.settings.plotDir = v; }},
    {"--no-smart", false, [](command_line& c, const char*) { c.settings.doSmart = false; }},
    {"--smartctl", true, set_smartctl},
    {"--yield", false, [](command_line& c, const char*) { c.settings.doYield = true; }},
    {"--yield-quiet-ms", true, set_quiet_ms},
    {"--max-rate", true, set_rate_cap},
    {"--exact-bad-sectors", false, [](command_line& c, const char*) { c.settings.exact.on = true; }},
    {"--exact-area-time", true, set_area_time},
    {"--state-dir", true, [](command_line& c, const char* v) { c.settings.stateDir = v; }},
    {"--resume-only", false, [](command_line& c, const char*) { c.settings.resumeOnly = true; }},
    {"--status", true, [](command_line& c, const char* v) { c.settings.statusDir = v; }},
    {"--json", false, [](command_line& c, const char*) { c.settings.statusJson = true; }},
    {"--list-disks", false, [](command_line& c, const char*) { c.settings.listDisks = true; }},
    {"--faults-exit-status", false, [](command_line& c, const char*) { c.settings.faultsExitStatus = true; }},
};

} // namespace

std::span<const option_row> option_table()
{
    // The span points into the static table and copies nothing, so it stays valid for the whole
    // run and its length follows the rows.
    return kOptions;
}

// The values called defaults are those in s: if --too-many-ioerrors 5 has already been applied to
// it, the text shows 5.
std::string usage_text(const char* argv0, const run_settings& s)
{
    // The program's name can be of any length, so it is joined, not formatted.
    std::string text = std::string("Usage: ") + argv0 +
                       " [options...] /dev/sdXXX [sizeMiB] [offsetMiB] [/dev/sdYYY [size] [off]] ...\n";
    // snprintf cuts off whatever does not fit, so the buffer must grow with the option lines.
    char buf[4096];
    // The four conversions take their arguments by position: a line with a new one needs its
    // argument at the same place in the list, with the matching type.
    snprintf(buf, sizeof buf,
             "Options:\n"
             "  --scrub-time TTT   : time allocated for the scan, in seconds. Value 0 means scan as quickly as possible\n"
             "  --scrub-time-days DDD : time allocated for the scan, in days\n"
             "  --readsize-MiB NNN : size of a scan step, in MiB (default is 10); read requests stay at 256 KiB\n"
             "  -o FILENAME     : open given log file (default is stdout)\n"
             "  -a FILENAME     : append to given log file (default is stdout)\n"
             "  --summary FILENAME : append scrub summary into FILENAME\n"
             "  --xml FILENAME     : write scrub results into an XML file\n"
             "  --ionice           : reduce the scrub i/o priority\n"
             "  --email-to USER@ADDRESS : send email to this address (use \"--email-to root\" for local root)\n"
             "  --email-always  : always send email with scrub report\n"
             "  --email-error   : send email report if disk error, etc\n"
             "  --email-unhappy : also send email report if unhappiness\n"
             "  --no-email-error   : no send email if disk error, etc\n"
             "  --no-email-unhappy : no send email report if unhappiness\n"
             "  --email-at-once : also send a short email while a scan goes on, at its first unreadable area and when the disk's health changes\n"
             "  --progress      : report progress\n"
             "  --too-many-ioerrors NNN : stop after too many consecutive I/O errors (default is %d)\n"
             "  --too-slow-read-time TTT : stop if a read takes too long (default is %.0f, in sec)\n"
             "  --slow-read-time TTT : complain about reads that take too long (default is %.0f, in sec)\n"
             // Options beyond the classic set, one line each in the same style.
             "  --mapfile-dir DIR : write a ddrescue map of each disk scan into DIR\n"
             "  --metrics FILENAME : keep Prometheus metrics in FILENAME\n"
             "  --overdue-days DDD : with --metrics, days after a disk's last scan ended by which the next should have ended, for the alert on a scan overdue\n"
             "  --plot-dir DIR : draw a picture of each disk scan into DIR as an SVG file\n"
             "  --no-smart      : do not read the disks' own health (smartctl) before and after each scan\n"
             "  --smartctl FILE : read the disks' health with the program FILE, an absolute path (default: smartctl in /usr/sbin, /usr/bin, /sbin or /bin)\n"
             "  --yield         : step aside while other programs use the disk\n"
             "  --yield-quiet-ms NNN : with --yield, read once the disk has been idle this long (default is 100, in ms)\n"
             "  --max-rate RRR  : never read faster than this, in MiB/sec, also to catch up or while yielding\n"
             "  --exact-bad-sectors : after a failed read, read its area again past the page cache to find each bad sector\n"
             "  --exact-area-time TTT : with --exact-bad-sectors, give up on an area after this long (default is %.0f, in sec)\n"
             "  --state-dir DIR : keep the state of each disk scan in DIR, to go on after a stop\n"
             "  --resume-only   : scan only the disks whose scan in the state DIR is unfinished\n"
             "  --status DIR    : print the state of each disk scan kept in DIR, and exit\n"
             "  --json          : with --status, print the states as JSON\n"
             "  --faults-exit-status : exit with status 4 when a scan met unreadable areas or gave a disk up\n"
             "  --list-disks    : print the disks a scrub of every disk would read, and those it leaves out with why, and exit\n"
             "  --log-stdout    : with -o or -a, also write the log to stdout (for the journal)\n"
             "  --version       : print the version and exit\n",
             s.limits.tooManyIOerrors, s.limits.extremelySlowReadTime, s.limits.slowReadTime, s.exact.areaSeconds);
    return text + buf;
}
