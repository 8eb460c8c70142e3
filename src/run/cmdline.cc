#include "run/cmdline.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int parse_int(const char* s)
{
    while (isspace((unsigned char)*s)) {
        s++;
    }
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        s++;
    }
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        if (v <= (long long)INT_MAX + 1) {
            v = v * 10 + (*s - '0');
        }
    }
    if (negative) {
        v = -v;
    }
    if (v > INT_MAX) {
        return INT_MAX;
    }
    if (v < INT_MIN) {
        return INT_MIN;
    }
    return (int)v;
}

double parse_double(const char* s)
{
    return strtod(s, nullptr);
}

namespace {

using option_fn = void (*)(command_line& c, const char* value);

struct option_row {
    const char* name;
    bool takesValue;
    option_fn apply;
};

void add_action(command_line& c, cmd_kind kind, const char* name)
{
    c.actions.push_back(cmd_action{kind, name, 0, 0});
}

const option_row kOptions[] = {
    {"--scrub-time", true, [](command_line& c, const char* v) { c.settings.cycleTime = parse_int(v); }},
    {"--scrub-time-days", true,
     [](command_line& c, const char* v) {
         // A signed 32-bit product, as the count of seconds is elsewhere.
         c.settings.cycleTime = (int)(unsigned)((unsigned)parse_int(v) * 86400u);
     }},
    {"--readsize-MiB", true,
     [](command_line& c, const char* v) {
         int n = parse_int(v);
         if (n < 1 || n > 2047) {
             // 0 MiB would never advance and 2048 MiB overflows the step's byte count.
             c.end = parse_end::bad_value;
             c.message = std::string("Invalid read size '") + v +
                         "' MiB: it must be a whole number from 1 to 2047\n";
             return;
         }
         c.settings.readsize = n << 20;
     }},
    {"--too-many-ioerrors", true, [](command_line& c, const char* v) { c.settings.limits.tooManyIOerrors = parse_int(v); }},
    {"--too-slow-read-time", true,
     [](command_line& c, const char* v) { c.settings.limits.extremelySlowReadTime = parse_double(v); }},
    {"--slow-read-time", true, [](command_line& c, const char* v) { c.settings.limits.slowReadTime = parse_double(v); }},
    {"--progress", false, [](command_line& c, const char*) { c.settings.doProgress = true; }},
    {"--ionice", false, [](command_line& c, const char*) { c.settings.doIonice = true; }},
    {"-o", true, [](command_line& c, const char* v) { add_action(c, cmd_kind::open_log_write, v); }},
    {"-a", true, [](command_line& c, const char* v) { add_action(c, cmd_kind::open_log_append, v); }},
    {"--summary", true, [](command_line& c, const char* v) { add_action(c, cmd_kind::open_summary, v); }},
    {"--xml", true, [](command_line& c, const char* v) { add_action(c, cmd_kind::open_xml, v); }},
    {"--email-always", false, [](command_line& c, const char*) { c.settings.email.always = true; }},
    {"--email-unhappy", false,
     [](command_line& c, const char*) {
         c.settings.email.unhappy = true;
         c.settings.email.error = true;
     }},
    {"--email-error", false, [](command_line& c, const char*) { c.settings.email.error = true; }},
    {"--no-email-unhappy", false, [](command_line& c, const char*) { c.settings.email.unhappy = false; }},
    {"--no-email-error", false, [](command_line& c, const char*) { c.settings.email.error = false; }},
    {"--email-to", true, [](command_line& c, const char* v) { c.settings.email.address = v; }},
    {"--mapfile-dir", true, [](command_line& c, const char* v) { c.settings.mapfileDir = v; }},
    {"--metrics", true, [](command_line& c, const char* v) { c.settings.metricsFile = v; }},
    {"--yield", false, [](command_line& c, const char*) { c.settings.doYield = true; }},
    {"--yield-quiet-ms", true,
     [](command_line& c, const char* v) {
         int n = parse_int(v);
         if (n < 1 || n > 60000) {
             c.end = parse_end::bad_value;
             c.message = std::string("Invalid quiet time '") + v + "' ms: it must be a whole number from 1 to 60000\n";
             return;
         }
         c.settings.yieldQuietMs = n;
     }},
};

const option_row* find_option(const char* arg)
{
    for (const option_row& row : kOptions) {
        if (strcmp(row.name, arg) == 0) {
            return &row;
        }
    }
    return nullptr;
}

void add_disk(command_line& c, const char* name, int sizeMiB, int offsetMiB)
{
    c.actions.push_back(cmd_action{cmd_kind::add_disk, name, sizeMiB, offsetMiB});
}

bool begins_with_digit(const char* s)
{
    return *s >= '0' && *s <= '9';
}

} // namespace

command_line parse_command_line(int argc, const char* const* argv)
{
    command_line c;
    if (argc < 2) {
        c.end = parse_end::usage;
        return c;
    }

    if (argc <= 4 && argv[1][0] != '-') {
        // The short form: a disk and up to two numbers, whatever they hold.
        int sizeMiB = argc > 2 ? parse_int(argv[2]) : 0;
        int offsetMiB = argc > 3 ? parse_int(argv[3]) : 0;
        add_disk(c, argv[1], sizeMiB, offsetMiB);
        return c;
    }

    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            c.end = parse_end::usage;
            return c;
        }
        if (const option_row* row = find_option(arg)) {
            const char* value = nullptr;
            if (row->takesValue) {
                if (i + 1 >= argc) {
                    c.end = parse_end::usage;
                    return c;
                }
                value = argv[++i];
            }
            row->apply(c, value);
            if (c.end != parse_end::run) {
                return c;
            }
            continue;
        }
        if (arg[0] == '-') {
            c.end = parse_end::usage;
            return c;
        }
        int sizeMiB = 0;
        int offsetMiB = 0;
        if (i + 1 < argc && begins_with_digit(argv[i + 1])) {
            sizeMiB = parse_int(argv[++i]);
            if (i + 1 < argc && begins_with_digit(argv[i + 1])) {
                offsetMiB = parse_int(argv[++i]);
            }
        }
        add_disk(c, arg, sizeMiB, offsetMiB);
    }
    return c;
}

std::string usage_text(const char* argv0, const run_settings& s)
{
    // The program's name can be of any length, so it is joined, not formatted.
    std::string text = std::string("Usage: ") + argv0 +
                       " [options...] /dev/sdXXX [sizeMiB] [offsetMiB] [/dev/sdYYY [size] [off]] ...\n";
    char buf[4096];
    snprintf(buf, sizeof buf,
             "Options:\n"
             "  --scrub-time TTT   : time allocated for the scan, in seconds. Value 0 means scan as quickly as possible\n"
             "  --scrub-time-days DDD : time allocated for the scan, in days\n"
             "  --readsize-MiB NNN : change size of read requests (recommended to use default value)\n"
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
             "  --progress      : report progress\n"
             "  --too-many-ioerrors NNN : stop after too many consecutive I/O errors (default is %d)\n"
             "  --too-slow-read-time TTT : stop if a read takes too long (default is %.0f, in sec)\n"
             "  --slow-read-time TTT : complain about reads that take too long (default is %.0f, in sec)\n"
             // Options beyond the classic set, one line each in the same style.
             "  --mapfile-dir DIR : write a ddrescue map of each disk scan into DIR\n"
             "  --metrics FILENAME : keep Prometheus metrics in FILENAME\n"
             "  --yield         : step aside while other programs use the disk\n"
             "  --yield-quiet-ms NNN : with --yield, read once the disk has been idle this long (default is 100, in ms)\n",
             s.limits.tooManyIOerrors, s.limits.extremelySlowReadTime, s.limits.slowReadTime);
    return text + buf;
}
