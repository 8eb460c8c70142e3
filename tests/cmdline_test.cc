/*
 * Checks how arguments become an ordered list of actions and a set of settings. Most cases go
 * through two helpers that put the program name in front: one flattens the outcome and actions
 * into a line of text that a table can hold, the other keeps only the settings. Tests of messages
 * and of the usage text call the parser directly, because the helpers drop what they need, and so
 * must count the program name themselves. File and disk names in the cases are only compared as
 * text.
 */
#include "run/cmdline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The parse as one line: how reading ended, then each action in order.
std::string parse(std::vector<const char*> args)
{
    // The array gets no null pointer at its end, unlike the argv of main, so the parser has to go
    // by the count alone.
    args.insert(args.begin(), "vorsk");
    command_line c = parse_command_line((int)args.size(), args.data());
    // Every ending other than run and usage is shown as "bad", so a new parse_end value would be
    // too until it is named here.
    std::string s = c.end == parse_end::run ? "run" : c.end == parse_end::usage ? "usage" : "bad";
    for (const cmd_action& a : c.actions) {
        // There is no default case: an action of a kind not listed adds nothing to the line, so a
        // new kind needs its own case to be seen by the table.
        switch (a.kind) {
        case cmd_kind::open_log_write: s += " | -o " + a.name; break;
        case cmd_kind::open_log_append: s += " | -a " + a.name; break;
        case cmd_kind::open_summary: s += " | summary " + a.name; break;
        case cmd_kind::open_xml: s += " | xml " + a.name; break;
        case cmd_kind::add_disk:
            // Both numbers are printed even when they were not given, so a disk followed by 100
            // alone reads "/dev/sdb 100 0".
            s += " | " + a.name + " " + std::to_string(a.sizeMiB) + " " + std::to_string(a.offsetMiB);
            break;
        }
    }
    return s;
}

// The ending and the message are dropped, so a refused command line would go unnoticed here; pass
// only arguments that are meant to parse.
run_settings settings_of(std::vector<const char*> args)
{
    args.insert(args.begin(), "vorsk");
    return parse_command_line((int)args.size(), args.data()).settings;
}

TEST(CommandLine, DisksAndFormsInOrder)
{
    // A disk in first place with at most two arguments after it is the short form, where both are
    // read as numbers: "/dev/sdb --readsize-MiB 0" gives size 0 and offset 0. With one more
    // argument, as in "/dev/sdb 5 --readsize-MiB 0", options count again: the disk is added with
    // size 5, then the read size 0 is refused. Actions gathered before a usage or bad ending stay
    // in the expected text.
    struct row {
        std::vector<const char*> args;
        const char* expected;
    } rows[] = {
        {{}, "usage"},                                                       // nothing to do
        {{"/dev/sdb"}, "run | /dev/sdb 0 0"},                                // whole disk
        {{"/dev/sdb", "100"}, "run | /dev/sdb 100 0"},                       // size first
        {{"/dev/sdb", "100", "50"}, "run | /dev/sdb 100 50"},                // then offset
        {{"/dev/sdb", "0", "50"}, "run | /dev/sdb 0 50"},                    // whole size from 50 MiB
        {{"/dev/sdb", "/dev/sdc"}, "run | /dev/sdb 0 0"},                    // short form: a "number" of 0
        {{"/dev/sdb", "--progress"}, "run | /dev/sdb 0 0"},                  // short form knows no options
        {{"/dev/sdb", "1x", "2y"}, "run | /dev/sdb 1 2"},                    // digits up to the first other
        {{"--progress", "/dev/sdb", "/dev/sdc"}, "run | /dev/sdb 0 0 | /dev/sdc 0 0"},
        {{"/dev/sdb", "100", "50", "/dev/sdc"}, "run | /dev/sdb 100 50 | /dev/sdc 0 0"},
        {{"--ionice", "/dev/sdb", "1", "2", "3"}, "run | /dev/sdb 1 2 | 3 0 0"},  // a stray number is a disk
        {{"--progress", "/dev/sdb", "x1"}, "run | /dev/sdb 0 0 | x1 0 0"},   // only digits follow a disk
        {{"-x", "/dev/sdb"}, "usage"},                                       // unknown option, nothing added
        {{"/dev/sdb", "1", "2", "-x"}, "usage | /dev/sdb 1 2"},              // stops where it stands
        {{"--help", "/dev/sdb", "1", "2"}, "usage"},
        {{"-h"}, "usage"},
        {{"--xml", "r.xml", "-x"}, "usage | xml r.xml"},                     // the XML file is made first
        {{"--xml"}, "usage"},                                                // a value is missing
        {{"/dev/sdb", "1", "2", "--summary"}, "usage | /dev/sdb 1 2"},
        {{"--email-to", "-x", "/dev/sdb"}, "run | /dev/sdb 0 0"},            // a value may begin with '-'
        {{"-o", "a.log", "/dev/sdb", "-a", "b.log", "/dev/sdc", "--summary", "s", "--xml", "x"},
         "run | -o a.log | /dev/sdb 0 0 | -a b.log | /dev/sdc 0 0 | summary s | xml x"},
        {{"--readsize-MiB", "0", "/dev/sdb"}, "bad"},                        // would never advance
        {{"--readsize-MiB", "2048", "/dev/sdb"}, "bad"},                     // step no longer fits an int
        {{"--readsize-MiB", "-1", "/dev/sdb"}, "bad"},
        {{"--readsize-MiB", "many", "/dev/sdb"}, "bad"},
        {{"/dev/sdb", "--readsize-MiB", "0"}, "run | /dev/sdb 0 0"},         // two arguments: short form
        {{"/dev/sdb", "5", "--readsize-MiB", "0"}, "bad | /dev/sdb 5 0"},    // refused before anything runs
    };
    for (const row& r : rows) {
        std::string line;
        for (const char* a : r.args) {
            line += std::string(a) + " ";
        }
        // The left side is a std::string, so the texts are compared and not the pointers. A
        // mismatch does not end the loop, and the joined arguments tell which row it was.
        EXPECT_EQ(parse(r.args), r.expected) << "arguments: " << line;
    }
}

TEST(CommandLine, SettingsFollowTheLastOption)
{
    // A disk alone sets no option, so these are the defaults. The read size is held in bytes: 10 *
    // 1048576 = 10485760.
    run_settings d = settings_of({"/dev/sdb"});
    EXPECT_EQ(d.cycleTime, 0);
    EXPECT_EQ(d.readsize, 10485760);
    EXPECT_EQ(d.limits.tooManyIOerrors, 10);
    EXPECT_EQ(d.limits.slowReadTime, 1.0);
    EXPECT_EQ(d.limits.extremelySlowReadTime, 200.0);
    EXPECT_FALSE(d.doProgress);
    EXPECT_TRUE(d.email.unhappy);
    EXPECT_TRUE(d.email.error);
    EXPECT_FALSE(d.email.always);

    // Both scrub options fill the same field, in seconds: 2 days are 2 * 86400 = 172800.
    EXPECT_EQ(settings_of({"--scrub-time-days", "2", "/dev/sdb"}).cycleTime, 172800);
    // The later value replaces the earlier one; the two are not added up to 1009.
    EXPECT_EQ(settings_of({"--scrub-time", "9", "--scrub-time", "1000", "/dev/sdb"}).cycleTime, 1000);
    EXPECT_EQ(settings_of({"--readsize-MiB", "1", "/dev/sdb"}).readsize, 1048576);
    // 2047 is the largest read size whose byte count fits an int: 2047 * 1048576 = 2146435072,
    // while 2048 would give 2147483648, one past the maximum.
    EXPECT_EQ(settings_of({"--readsize-MiB", "2047", "/dev/sdb"}).readsize, 2047 << 20);
    // An explicit 0 is kept as a value and does not fall back to the default of 10.
    EXPECT_EQ(settings_of({"--too-many-ioerrors", "0", "/dev/sdb"}).limits.tooManyIOerrors, 0);
    // The trailing letter is ignored, and the next line shows that an exponent is understood.
    // Exact comparison works because 0.25 and 10 have exact binary forms.
    EXPECT_EQ(settings_of({"--slow-read-time", "0.25s", "/dev/sdb"}).limits.slowReadTime, 0.25);
    EXPECT_EQ(settings_of({"--too-slow-read-time", "1e1", "/dev/sdb"}).limits.extremelySlowReadTime, 10.0);
    EXPECT_EQ(settings_of({"--email-to", "ops@example.org", "/dev/sdb"}).email.address, "ops@example.org");
    EXPECT_EQ(settings_of({"--mapfile-dir", "/var/lib/vorsk", "/dev/sdb"}).mapfileDir, "/var/lib/vorsk");
    EXPECT_EQ(settings_of({"--metrics", "/run/vorsk.prom", "/dev/sdb"}).metricsFile, "/run/vorsk.prom");
    EXPECT_TRUE(settings_of({"--yield", "/dev/sdb"}).doYield);
    // These two lines use the short form, which takes no options, so the defaults must hold there
    // as well.
    EXPECT_FALSE(settings_of({"/dev/sdb", "0"}).doYield);
    EXPECT_EQ(settings_of({"/dev/sdb", "0"}).yieldQuietMs, 100);
    EXPECT_EQ(settings_of({"--yield-quiet-ms", "250", "/dev/sdb"}).yieldQuietMs, 250);

    run_settings e = settings_of({"--no-email-error", "--no-email-unhappy", "--email-unhappy", "/dev/sdb"});
    EXPECT_TRUE(e.email.error);  // --email-unhappy turns both back on
    EXPECT_TRUE(e.email.unhappy);
    // Here the switch for errors comes after --email-unhappy and therefore wins, the reverse of
    // the order above.
    run_settings f = settings_of({"--email-unhappy", "--no-email-error", "--email-always", "--progress", "--ionice", "/dev/sdb"});
    EXPECT_FALSE(f.email.error);
    EXPECT_TRUE(f.email.always);
    EXPECT_TRUE(f.doProgress);
    EXPECT_TRUE(f.doIonice);
}

TEST(CommandLine, BadReadSizeSaysWhy)
{
    const char* args[] = {"vorsk", "--readsize-MiB", "0", "/dev/sdb"};
    command_line c = parse_command_line(4, args);
    // The rejected value is quoted as it was typed, and the message carries its own line feed.
    EXPECT_EQ(c.message, "Invalid read size '0' MiB: it must be a whole number from 1 to 2047\n");
}

TEST(CommandLine, BadQuietTimeSaysWhy)
{
    // 0 and 60001 lie just outside the accepted range of 1 to 60000, and x holds no digits at all.
    for (const char* v : {"0", "60001", "x"}) {
        const char* args[] = {"vorsk", "--yield-quiet-ms", v, "/dev/sdb"};
        command_line c = parse_command_line(4, args);
        EXPECT_EQ(c.end, parse_end::bad_value) << v;
        EXPECT_EQ(c.message, std::string("Invalid quiet time '") + v + "' ms: it must be a whole number from 1 to 60000\n");
    }
}

TEST(CommandLine, Conversions)
{
    // Leading blanks and a sign are accepted, and reading stops at the first character that is no
    // digit. Values out of range are clamped to the limits of int: -99999999999 would fit 64 bits
    // but must not be cut down to its low 32. The lowest int is written as a subtraction because
    // 2147483648 is itself no int.
    struct row {
        const char* text;
        int value;
    } rows[] = {
        {"12", 12}, {"  12", 12}, {"+7", 7}, {"-3", -3}, {"12abc", 12}, {"abc", 0}, {"", 0},
        {"2147483647", 2147483647}, {"99999999999999999999", 2147483647}, {"-99999999999", -2147483647 - 1},
    };
    for (const row& r : rows) {
        EXPECT_EQ(parse_int(r.text), r.value) << r.text;
    }
    EXPECT_EQ(parse_double("2.5x"), 2.5);
    // Text without a number gives 0, so the result alone cannot tell it from a real zero.
    EXPECT_EQ(parse_double("x"), 0.0);
}

TEST(CommandLine, UsageShowsCurrentLimits)
{
    // The limit has to stand before -h: reading stops there, and the settings gathered so far go
    // into the text.
    const char* args[] = {"vorsk", "--slow-read-time", "3", "-h"};
    command_line c = parse_command_line(4, args);
    // A different ending stops the test here, before the text checks can add failures that only
    // follow from it.
    ASSERT_EQ(c.end, parse_end::usage);
    // The path differs from the "vorsk" in args, which shows that the name comes from this
    // argument. The piece compared next is 101 characters long, the first line's 98 with its line
    // feed and then "Opt", so a change to that line needs a new length too.
    std::string text = usage_text("/usr/bin/vorsk", c.settings);
    // The numbers after a disk in the order the program takes them: size, then offset.
    EXPECT_EQ(text.substr(0, 101),
              "Usage: /usr/bin/vorsk [options...] /dev/sdXXX [sizeMiB] [offsetMiB] [/dev/sdYYY [size] [off]] ...\nOpt");
    // The 3 comes from the option above and is printed without decimals; the error limit checked
    // next was not given and shows its default.
    EXPECT_NE(text.find("  --slow-read-time TTT : complain about reads that take too long (default is 3, in sec)\n"),
              std::string::npos);
    EXPECT_NE(text.find("  --too-many-ioerrors NNN : stop after too many consecutive I/O errors (default is 10)\n"),
              std::string::npos);
    EXPECT_NE(text.find("(use \"--email-to root\" for local root)\n"), std::string::npos);
}

} // namespace
