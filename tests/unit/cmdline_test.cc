// SPDX-License-Identifier: MIT
#include "run/cmdline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The parse as one line: how reading ended, then each action in order.
std::string parse(std::vector<const char*> args)
{
    // The parser gets its words as main() would, with the program's name at index 0. The vector
    // came in by value, so the insert changes only this copy and leaves the caller's row as it
    // was.
    args.insert(args.begin(), "vorsk");
    // The count includes the program name. No null pointer follows the last word in this vector,
    // so the parser has to stop by the count and not look for a closing null.
    command_line c = parse_command_line((int)args.size(), args.data());
    // Any end other than the three named here prints as "bad"; parse_end::bad_value is the one the
    // later tests check by name.
    std::string s = c.end == parse_end::run       ? "run"
                    : c.end == parse_end::usage   ? "usage"
                    : c.end == parse_end::version ? "version"
                                                  : "bad";
    // Actions are printed whatever the end was, so a row can also pin what had been gathered
    // before an error: "/dev/sdb -5" gives "usage | /dev/sdb 0 0".
    for (const cmd_action& a : c.actions) {
        // There is no default case: a kind not listed here would add nothing to the line, so a new
        // cmd_kind needs its own case before rows can show it.
        switch (a.kind) {
        case cmd_kind::open_log_write: s += " | -o " + a.name; break;
        case cmd_kind::open_log_append: s += " | -a " + a.name; break;
        case cmd_kind::open_summary: s += " | summary " + a.name; break;
        case cmd_kind::open_xml: s += " | xml " + a.name; break;
        // A disk prints as name, size, offset, the order in which the numbers are typed. A number
        // that was not given shows as 0, so "/dev/sdb 100" becomes "/dev/sdb 100 0".
        case cmd_kind::add_disk:
            s += " | " + a.name + " " + std::to_string(a.sizeMiB) + " " + std::to_string(a.offsetMiB);
            break;
        }
    }
    return s;
}

// Returns only the settings and drops the end and the message, so a refused command line goes
// unnoticed here. Use it with arguments that are meant to parse, and check refusals through
// parse() or parse_command_line().
run_settings settings_of(std::vector<const char*> args)
{
    args.insert(args.begin(), "vorsk");
    return parse_command_line((int)args.size(), args.data()).settings;
}

// The rows pin how a word is read from its place. Right after a disk, up to two words that begin
// with a digit are its numbers; a third such word, or one that begins otherwise, is a new disk.
// The size is where the scan ends, counted from the disk's start, so "100 50" covers 50 to 100 MiB
// and "50 100" is refused. A disk becomes an action only once its numbers hold: "100 2y" ends as
// plain "bad", with no disk listed.
TEST(CommandLine, DisksAndFormsInOrder)
{
    struct row {
        std::vector<const char*> args;
        const char* expected;
    } rows[] = {
        {{}, "usage"},                                                       // nothing to do
        {{"/dev/sdb"}, "run | /dev/sdb 0 0"},                                // whole disk
        {{"/dev/sdb", "100"}, "run | /dev/sdb 100 0"},                       // size first
        {{"/dev/sdb", "100", "50"}, "run | /dev/sdb 100 50"},                // then offset
        {{"/dev/sdb", "0", "50"}, "run | /dev/sdb 0 50"},                    // whole size from 50 MiB
        {{"/dev/sdb", "/dev/sdc"}, "run | /dev/sdb 0 0 | /dev/sdc 0 0"},     // two disks, never one dropped
        {{"/dev/sdb", "--progress"}, "run | /dev/sdb 0 0"},                  // an option after a disk
        {{"/dev/sdb", "--scrub-time", "20"}, "run | /dev/sdb 0 0"},          // ... with its value, not a size
        {{"/dev/sdb", "-o", "x.log"}, "run | /dev/sdb 0 0 | -o x.log"},
        {{"/dev/sdb", "1x"}, "bad"},                                         // no number, and no guess
        {{"/dev/sdb", "1g"}, "bad"},
        {{"/dev/sdb", "100", "2y"}, "bad"},
        {{"/dev/sdb", "-5"}, "usage | /dev/sdb 0 0"},                        // '-' starts an option
        {{"/dev/sdb", "50", "100"}, "bad"},                                  // starts after it ends
        {{"/dev/sdb", "50", "50"}, "bad"},                                   // an empty area
        {{"/dev/sdb", "99999999999999999999"}, "bad"},                       // past 64 bits of bytes
        {{"--progress", "/dev/sdb", "/dev/sdc"}, "run | /dev/sdb 0 0 | /dev/sdc 0 0"},
        {{"/dev/sdb", "100", "50", "/dev/sdc"}, "run | /dev/sdb 100 50 | /dev/sdc 0 0"},
        {{"--ionice", "/dev/sdb", "1", "0", "3"}, "run | /dev/sdb 1 0 | 3 0 0"},  // a third number is a disk
        {{"--progress", "/dev/sdb", "x1"}, "run | /dev/sdb 0 0 | x1 0 0"},   // a word is a disk
        {{"-x", "/dev/sdb"}, "usage"},                                       // unknown option, nothing added
        {{"/dev/sdb", "2", "1", "-x"}, "usage | /dev/sdb 2 1"},              // stops where it stands
        {{"--help", "/dev/sdb", "1", "2"}, "usage"},
        {{"-h"}, "usage"},
        {{"--version"}, "version"},
        {{"/dev/sdb", "--version"}, "version | /dev/sdb 0 0"},
        {{"--xml", "r.xml", "-x"}, "usage | xml r.xml"},                     // the XML file is made first
        {{"--xml"}, "usage"},                                                // a value is missing
        {{"/dev/sdb", "2", "1", "--summary"}, "usage | /dev/sdb 2 1"},
        {{"--email-to", "-x", "/dev/sdb"}, "bad"},                           // would reach mail as an option
        {{"--email-to", "", "/dev/sdb"}, "bad"},
        {{"-o", "a.log", "/dev/sdb", "-a", "b.log", "/dev/sdc", "--summary", "s", "--xml", "x"},
         "run | -o a.log | /dev/sdb 0 0 | -a b.log | /dev/sdc 0 0 | summary s | xml x"},
        {{"--readsize-MiB", "0", "/dev/sdb"}, "bad"},                        // would never advance
        {{"--overdue-days", "0.5", "/dev/sdb"}, "bad"},                      // under a day: every scan overdue
        {{"--readsize-MiB", "2048", "/dev/sdb"}, "bad"},                     // step no longer fits an int
        {{"--readsize-MiB", "-1", "/dev/sdb"}, "bad"},
        {{"--readsize-MiB", "many", "/dev/sdb"}, "bad"},
        {{"/dev/sdb", "--readsize-MiB", "0"}, "bad | /dev/sdb 0 0"},         // refused before anything runs
        {{"--scrub-time-days", "30000", "/dev/sdb"}, "bad"},                 // does not fit the seconds
        {{"--scrub-time-days", "-1", "/dev/sdb"}, "bad"},
        {{"--scrub-time", "2d", "/dev/sdb"}, "bad"},
        {{"--scrub-time", "2147483648", "/dev/sdb"}, "bad"},
        {{"--slow-read-time", "0.25s", "/dev/sdb"}, "bad"},
        {{"--too-slow-read-time", "1e1", "/dev/sdb"}, "bad"},
        {{"--too-many-ioerrors", "-3", "/dev/sdb"}, "bad"},
    };
    for (const row& r : rows) {
        // The words are joined again only to label a failure, since the expected text alone would
        // not tell which row broke.
        std::string line;
        for (const char* a : r.args) {
            line += std::string(a) + " ";
        }
        EXPECT_EQ(parse(r.args), r.expected) << "arguments: " << line;
    }
}

// Every refusal and usage error names the word it could not take.
TEST(CommandLine, ErrorsNameTheWord)
{
    // Both kinds of failure report through the same message field: usage errors, such as an
    // unknown option or a missing value, and values that were read but refused.
    struct row {
        std::vector<const char*> args;
        // The whole text is compared, closing newline included, so a change of wording in the
        // parser has to be made here too.
        const char* message;
    } rows[] = {
        {{"--scrubtime", "5", "d"}, "Unknown option '--scrubtime'; did you mean '--scrub-time'?\n"},
        {{"d", "-5"}, "Unknown option '-5'\n"},
        {{"d", "--xml"}, "Option '--xml' needs a value\n"},
        {{"--scrub-time-days", "30000", "d"},
         "Invalid scrub time '30000' days: it must be a number of days from 0 to 24855, such as 7 or 0.5\n"},
        {{"--scrub-time", "2d", "d"},
         "Invalid scrub time '2d': it must be a whole number of seconds from 0 to 2147483647\n"},
        {{"d", "1g"}, "Invalid size '1g' after disk 'd': it must be a whole number of MiB (a disk whose name "
                      "begins with a digit can be named ./1g)\n"},
        {{"d", "50", "100"}, "Invalid area: the scan of 'd' starts at 100 MiB, not before its end at 50 MiB\n"},
        {{"--email-to", "-x", "d"}, "Invalid e-mail address '-x': it must not be empty or begin with '-'\n"},
        {{"--slow-read-time", "x", "d"}, "Invalid read time 'x': it must be a number of seconds, such as 1 or 0.5\n"},
        {{"--help"}, ""},  // asked for: no complaint
    };
    for (const row& r : rows) {
        // The row is const, so the program name goes into a copy.
        std::vector<const char*> args = r.args;
        args.insert(args.begin(), "vorsk");
        // args[1] is the row's first word, which labels a failure. It exists because each row has
        // at least one word; an empty row would read past the end here.
        EXPECT_EQ(parse_command_line((int)args.size(), args.data()).message, r.message) << args[1];
    }
}

// Inserting, deleting or replacing a character costs one, and so does swapping two neighbours.
// "kitten" to "sitting" is 3: k becomes s, e becomes i, and g is added. "--status" to
// "--state-dir" is 5: after the common "--stat", two characters are replaced and three inserted.
TEST(CommandLine, EditDistance)
{
    struct row {
        const char* a;
        const char* b;
        size_t distance;
    } rows[] = {
        {"", "", 0},
        {"", "abc", 3},                        // all inserted
        {"abc", "", 3},                        // all deleted
        {"--xml", "--xml", 0},
        {"--scrubtime", "--scrub-time", 1},    // a character left out
        {"--scrub-time", "--scrubtime", 1},    // ... or one too many
        {"--ionicd", "--ionice", 1},           // one mistyped
        {"--yeild", "--yield", 1},             // two swapped: one slip, not two
        {"--emial-to", "--email-to", 1},
        {"ab", "ba", 1},
        {"--readsize-mib", "--readsize-MiB", 2},  // case counts
        {"kitten", "sitting", 3},
        {"-5", "-o", 1},
        {"--status", "--state-dir", 5},
    };
    for (const row& r : rows) {
        EXPECT_EQ(edit_distance(r.a, r.b), r.distance) << r.a << " -> " << r.b;
    }
}

// A mistyped option is told with the one it most likely meant; a word too far
// from every option gets no guess.
TEST(CommandLine, UnknownOptionSuggestsTheNearest)
{
    // Distance alone does not decide. "--readsize-mib" is two edits from its option and gets a
    // suggestion, while "--x" is also two from "--xml" and gets none; "-5" is only one from "-o"
    // and gets none either.
    struct row {
        const char* word;
        const char* meant;  // "" for no suggestion
    } rows[] = {
        {"--scrubtime", "--scrub-time"},
        {"--scrub-time-day", "--scrub-time-days"},
        {"--yeild", "--yield"},
        {"--statedir", "--state-dir"},
        {"--emial-to", "--email-to"},
        {"--metric", "--metrics"},
        {"--hlep", "--help"},
        {"--verison", "--version"},
        {"--readsize-mib", "--readsize-MiB"},
        {"-ionice", "--ionice"},
        {"-5", ""},            // a negative number, not a mistyped -o
        {"-x", ""},
        {"--x", ""},
        {"--readsize", ""},    // four characters short: too far to guess
        {"--frobnicate", ""},
    };
    for (const row& r : rows) {
        // The unknown word comes last, after a complete disk, so nothing behind it can affect the
        // outcome.
        const char* args[] = {"vorsk", "/dev/sdb", r.word};
        command_line c = parse_command_line(3, args);
        EXPECT_EQ(c.end, parse_end::usage) << r.word;
        // The suggestion is added only when the row names one; otherwise the message closes right
        // after the quoted word.
        std::string expected = std::string("Unknown option '") + r.word + "'" +
                               (*r.meant != '\0' ? std::string("; did you mean '") + r.meant + "'?" : "") + "\n";
        EXPECT_EQ(c.message, expected);
    }
}

TEST(CommandLine, SettingsFollowTheLastOption)
{
    // A lone disk sets no option, so these are the defaults that the checks below depart from one
    // at a time.
    run_settings d = settings_of({"/dev/sdb"});
    EXPECT_EQ(d.scrubTime, 0);
    // 10 MiB: 10 * 1048576 bytes.
    EXPECT_EQ(d.stepBytes, 10485760);
    EXPECT_EQ(d.limits.tooManyIOerrors, 10);
    EXPECT_EQ(d.limits.slowReadTime, 1.0);
    EXPECT_EQ(d.limits.extremelySlowReadTime, 200.0);
    EXPECT_FALSE(d.doProgress);
    EXPECT_TRUE(d.email.unhappy);
    EXPECT_TRUE(d.email.error);
    EXPECT_FALSE(d.email.always);

    // Days are kept as seconds: 2 * 86400 = 172800.
    EXPECT_EQ(settings_of({"--scrub-time-days", "2", "/dev/sdb"}).scrubTime, 172800);
    EXPECT_EQ(settings_of({"--scrub-time-days", "0.5", "/dev/sdb"}).scrubTime, 43200);  // half a day, exactly
    // The largest whole number of days a signed 32-bit count of seconds can hold: 24855 * 86400 =
    // 2147472000, while one day more makes 2147558400, past 2147483647.
    EXPECT_EQ(settings_of({"--scrub-time-days", "24855", "/dev/sdb"}).scrubTime, 2147472000);
    // A repeated option replaces the earlier value; the two are not added.
    EXPECT_EQ(settings_of({"--scrub-time", "9", "--scrub-time", "1000", "/dev/sdb"}).scrubTime, 1000);
    EXPECT_EQ(settings_of({"--readsize-MiB", "1", "/dev/sdb"}).stepBytes, 1048576);
    // The upper limit: 2047 << 20 is 2146435072 and still fits an int, whereas 2048 << 20 would be
    // 2147483648.
    EXPECT_EQ(settings_of({"--readsize-MiB", "2047", "/dev/sdb"}).stepBytes, 2047 << 20);
    // Zero is a valid count here, unlike for the read size, where it is refused.
    EXPECT_EQ(settings_of({"--too-many-ioerrors", "0", "/dev/sdb"}).limits.tooManyIOerrors, 0);
    EXPECT_EQ(settings_of({"--slow-read-time", "0.25", "/dev/sdb"}).limits.slowReadTime, 0.25);
    EXPECT_EQ(settings_of({"--too-slow-read-time", "10", "/dev/sdb"}).limits.extremelySlowReadTime, 10.0);
    EXPECT_EQ(settings_of({"--email-to", "ops@example.org", "/dev/sdb"}).email.address, "ops@example.org");
    EXPECT_EQ(settings_of({"--mapfile-dir", "/var/lib/vorsk", "/dev/sdb"}).mapfileDir, "/var/lib/vorsk");
    EXPECT_EQ(settings_of({"--metrics", "/run/vorsk.prom", "/dev/sdb"}).metricsFile, "/run/vorsk.prom");
    EXPECT_EQ(settings_of({"--plot-dir", "/var/lib/vorsk", "/dev/sdb"}).plotDir, "/var/lib/vorsk");
    EXPECT_TRUE(settings_of({"--yield", "/dev/sdb"}).doYield);
    EXPECT_FALSE(settings_of({"/dev/sdb", "0"}).doYield);
    // The quiet time has its default of 100 ms even when --yield was not given.
    EXPECT_EQ(settings_of({"/dev/sdb", "0"}).yieldQuietMs, 100);
    EXPECT_EQ(settings_of({"--yield-quiet-ms", "250", "/dev/sdb"}).yieldQuietMs, 250);

    // The e-mail switches act in the order they are read, so the final --email-unhappy undoes both
    // refusals before it.
    run_settings e = settings_of({"--no-email-error", "--no-email-unhappy", "--email-unhappy", "/dev/sdb"});
    EXPECT_TRUE(e.email.error);  // --email-unhappy turns both back on
    EXPECT_TRUE(e.email.unhappy);
    // The reverse order: --no-email-error comes after --email-unhappy and so keeps its effect.
    run_settings f = settings_of({"--email-unhappy", "--no-email-error", "--email-always", "--progress", "--ionice", "/dev/sdb"});
    EXPECT_FALSE(f.email.error);
    EXPECT_TRUE(f.email.always);
    EXPECT_FALSE(f.email.atOnce);
    EXPECT_TRUE(settings_of({"--email-at-once", "/dev/sdb"}).email.atOnce);
    // 14 days are 1209600 seconds.
    EXPECT_EQ(settings_of({"--overdue-days", "14", "/dev/sdb"}).overdueSeconds, 14 * 86400);
    EXPECT_TRUE(f.doProgress);
    EXPECT_TRUE(f.doIonice);
}

TEST(CommandLine, BadReadSizeSaysWhy)
{
    const char* args[] = {"vorsk", "--readsize-MiB", "0", "/dev/sdb"};
    command_line c = parse_command_line(4, args);
    EXPECT_EQ(c.message, "Invalid read size '0' MiB: it must be a whole number from 1 to 2047\n");
}

TEST(CommandLine, BadQuietTimeSaysWhy)
{
    // One value just below the range, one just above it, and one that is no number; all three get
    // the same message.
    for (const char* v : {"0", "60001", "x"}) {
        const char* args[] = {"vorsk", "--yield-quiet-ms", v, "/dev/sdb"};
        command_line c = parse_command_line(4, args);
        EXPECT_EQ(c.end, parse_end::bad_value) << v;
        EXPECT_EQ(c.message, std::string("Invalid quiet time '") + v + "' ms: it must be a whole number from 1 to 60000\n");
    }
}

// The rate cap: MiB per second in, bytes per second kept; nothing that
// would read at no rate, or at one no disk reaches, or that is not a number.
TEST(CommandLine, RateCap)
{
    // 0.0 is the value when no cap was asked for. The option itself cannot produce it, since the
    // smallest rate it accepts is 0.1.
    EXPECT_EQ(settings_of({"/dev/sdb"}).rateCap, 0.0);
    EXPECT_EQ(settings_of({"--max-rate", "50", "/dev/sdb"}).rateCap, 50.0 * 1048576);
    EXPECT_EQ(settings_of({"--max-rate", "2.5", "/dev/sdb"}).rateCap, 2.5 * 1048576);
    // 0.1 has no exact binary form. The comparison is still exact, because the parser's result
    // must round just as this product does.
    EXPECT_EQ(settings_of({"--max-rate", "0.1", "/dev/sdb"}).rateCap, 0.1 * 1048576);
    // The upper limit is itself accepted: 1048576 MiB per second is 2^40 bytes per second.
    EXPECT_EQ(settings_of({"--max-rate", "1048576", "/dev/sdb"}).rateCap, 1048576.0 * 1048576);
    // 0.09 and 1048577 lie just outside the two limits. "-5" is taken as the option's value
    // although it begins with '-', so it ends as a bad value and not as an unknown option.
    for (const char* v : {"0", "0.0", "0.09", "-5", "x", "5MiB", "1e3", "", "1048577", "99999999999999999999999"}) {
        const char* args[] = {"vorsk", "--max-rate", v, "/dev/sdb"};
        command_line c = parse_command_line(4, args);
        EXPECT_EQ(c.end, parse_end::bad_value) << v;
        EXPECT_EQ(c.message, std::string("Invalid rate cap '") + v +
                                 "' MiB/sec: it must be a number of MiB per second from 0.1 to 1048576, such as 50 or 2.5\n");
    }
}

TEST(CommandLine, Conversions)
{
    // max is inclusive: 100 passes with a max of 100 and 101 does not. Only digits are taken, with
    // no blank, sign or trailing text. The last row is one more than 64 bits hold; arithmetic that
    // wrapped would turn it into 0 and accept it.
    struct whole_row {
        const char* text;
        uint64_t max;
        bool ok;
        uint64_t value;
    } wholes[] = {
        {"12", 100, true, 12}, {"0", 100, true, 0}, {"100", 100, true, 100}, {"101", 100, false, 0},
        {" 12", 100, false, 0}, {"+7", 100, false, 0}, {"-3", 100, false, 0}, {"12abc", 100, false, 0},
        {"", 100, false, 0}, {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},
    };
    for (const whole_row& r : wholes) {
        uint64_t v = 0;
        EXPECT_EQ(parse_whole(r.text, r.max, &v), r.ok) << r.text;
        // The output is compared only after a success, so the value column of a refused row is
        // just filler.
        if (r.ok) {
            EXPECT_EQ(v, r.value) << r.text;
        }
    }
    // The accepted form is digits with at most one point and at least one digit, so ".25" and "3."
    // pass and "." fails. Exponents, hex, "inf" and "nan" are forms that strtod accepts, so a bare
    // strtod would not meet these rows.
    struct decimal_row {
        const char* text;
        bool ok;
        double value;
    } decimals[] = {
        {"2.5", true, 2.5}, {"7", true, 7}, {".25", true, 0.25}, {"3.", true, 3}, {"2.5x", false, 0},
        {"x", false, 0}, {"", false, 0}, {".", false, 0}, {"1e3", false, 0}, {"-1", false, 0}, {"inf", false, 0},
        {"nan", false, 0}, {"0x10", false, 0},
    };
    for (const decimal_row& r : decimals) {
        // It starts at -1, a value no row expects, so a success that never wrote its result would
        // fail the comparison.
        double v = -1;
        EXPECT_EQ(parse_decimal(r.text, &v), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(v, r.value) << r.text;
        }
    }
}

TEST(CommandLine, UsageShowsCurrentLimits)
{
    // The -h comes after an option on purpose: the help must show the 3 just read, not the
    // built-in 1.
    const char* args[] = {"vorsk", "--slow-read-time", "3", "-h"};
    command_line c = parse_command_line(4, args);
    // An assertion, since the usage text below has no meaning if the parse ended in another way.
    ASSERT_EQ(c.end, parse_end::usage);
    // The program name is printed as passed in. The 101 characters compared next are the first
    // line, 98 with its newline, and the "Opt" that must follow directly.
    std::string text = usage_text("/usr/bin/vorsk", c.settings);
    // The numbers after a disk in the order the program takes them: size, then offset.
    EXPECT_EQ(text.substr(0, 101),
              "Usage: /usr/bin/vorsk [options...] /dev/sdXXX [sizeMiB] [offsetMiB] [/dev/sdYYY [size] [off]] ...\nOpt");
    EXPECT_NE(text.find("  --slow-read-time TTT : complain about reads that take too long (default is 3, in sec)\n"),
              std::string::npos);
    // This limit was not set on the command line, so its default of 10 shows.
    EXPECT_NE(text.find("  --too-many-ioerrors NNN : stop after too many consecutive I/O errors (default is 10)\n"),
              std::string::npos);
    EXPECT_NE(text.find("(use \"--email-to root\" for local root)\n"), std::string::npos);
    // The step size, not the size of a read request, which stays at 256 KiB.
    EXPECT_NE(text.find("  --readsize-MiB NNN : size of a scan step, in MiB (default is 10); read requests stay at "
                        "256 KiB\n"),
              std::string::npos);
}

} // namespace
