// SPDX-License-Identifier: MIT
// The disk's own health readings: smartctl's answers read into readings, or
// refused with a reason when malformed or hostile, what changed
// between two readings, the readings in the state file, and the running of
// a program whose output is taken, bounded in time and size.
#include "scan/health.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "child.h"
#include "e2e.h"
#include "report/health_render.h"
#include "report/metrics.h"
#include "report/state.h"
#include "sys/clock.h"
#include "sys/smartctl.h"
#include "sys/units.h"

namespace {

// ---- smartctl's answers ----

// An answer shaped as smartctl 7.3 writes it (--json=c), with the given members.
// MESSAGE, when given, is smartctl's one message.
std::string answer(const std::string& members, int status = 0, const std::string& message = "")
{
    // Carries its own trailing comma so that it can sit in front of "exit_status", or vanish
    // without leaving one. The message is pasted in unescaped, so it must hold no quote, backslash
    // or control character.
    std::string said = message.empty() ? "" : "\"messages\":[{\"string\":\"" + message + "\",\"severity\":\"error\"}],";
    // MEMBERS is raw JSON text without outer braces, which lets tests slip broken or repeated
    // members into a sound frame. The length of the fixed part matters: with status 0 and no
    // message, the first member starts at byte 96, and a test below expects a bad character at
    // byte 116, after "model_name":"ST4000. A change here shifts that number.
    return "{\"json_format_version\":[1,0],\"smartctl\":{\"version\":[7,3],\"svn_revision\":\"5338\"," + said +
           "\"exit_status\":" + std::to_string(status) + "}" + (members.empty() ? "" : ",") + members + "}";
}

// The raw value of attribute 194 packs more than the temperature: 133143986217 is 31 * 2^32 + 41.
// The tests expect 41, the value under "temperature", so the packed number must not end up in the
// reading. The verdict is a failed one, which the tests of changes and of the state file rely on.
const char kAta[] =
    "\"device\":{\"name\":\"/dev/sda\",\"info_name\":\"/dev/sda [SAT]\",\"type\":\"sat\",\"protocol\":\"ATA\"},"
    "\"model_name\":\"ST4000DM004-2CV104\",\"serial_number\":\"ZFN0A1B2\",\"firmware_version\":\"0001\","
    "\"smart_status\":{\"passed\":false},\"ata_smart_attributes\":{\"revision\":10,\"table\":["
    "{\"id\":5,\"name\":\"Reallocated_Sector_Ct\",\"value\":99,\"raw\":{\"value\":8,\"string\":\"8\"}},"
    "{\"id\":194,\"name\":\"Temperature_Celsius\",\"raw\":{\"value\":133143986217,\"string\":\"41 (0 31 0 0 0)\"}},"
    "{\"id\":197,\"name\":\"Current_Pending_Sector\",\"raw\":{\"value\":24,\"string\":\"24\"}},"
    "{\"id\":198,\"name\":\"Offline_Uncorrectable\",\"raw\":{\"value\":24,\"string\":\"24\"}},"
    "{\"id\":199,\"name\":\"UDMA_CRC_Error_Count\",\"raw\":{\"value\":3,\"string\":\"3\"}}]},"
    "\"temperature\":{\"current\":41}";

// Has no attribute table, so a reading made from it lacks the sector counters; the metrics test
// needs that to show that a counter no disk has leaves no trace. The temperature stands both in
// the log and in its own member, with the same value.
const char kNvme[] =
    "\"device\":{\"name\":\"/dev/nvme0\",\"info_name\":\"/dev/nvme0\",\"type\":\"nvme\",\"protocol\":\"NVMe\"},"
    "\"model_name\":\"Samsung SSD 970 EVO Plus 1TB\",\"serial_number\":\"S4EWNX0R123456A\","
    "\"firmware_version\":\"2B2QEXM7\",\"smart_status\":{\"passed\":true,\"nvme\":{\"value\":0}},"
    "\"nvme_smart_health_information_log\":{\"critical_warning\":0,\"temperature\":36,\"percentage_used\":2,"
    "\"media_errors\":0,\"num_err_log_entries\":5},\"temperature\":{\"current\":36}";

TEST(Smartctl, ReadsAnAtaAndAnNvmeDisk)
{
    // The status goes in twice: inside the JSON, and as the exit status the program ended with.
    // The time is handed in by the caller and comes back as the reading's "when", so nothing here
    // depends on the clock.
    health_answer a = health_from_smartctl(answer(kAta, 8), 8, 1700000000);  // bit 3: the disk is failing
    ASSERT_TRUE(a.read) << a.why;
    EXPECT_EQ(a.reading.when, 1700000000);
    EXPECT_EQ(a.reading.protocol, "ATA");
    EXPECT_EQ(a.reading.model, "ST4000DM004-2CV104");
    EXPECT_EQ(a.reading.serial, "ZFN0A1B2");
    EXPECT_EQ(a.reading.firmware, "0001");
    EXPECT_EQ(a.reading.verdict, health_verdict::failed);
    // The summary gives the verdict first, then the counters that were read, in a fixed order.
    // Counters without a value are left out, not shown as 0, which is why the NVMe line below
    // names no sectors.
    EXPECT_EQ(health_summary(a.reading), "FAILED, reallocated sectors 8, pending sectors 24, offline uncorrectable "
                                         "sectors 24, UDMA CRC errors 3, temperature 41");
    health_answer n = health_from_smartctl(answer(kNvme), 0, 1);
    ASSERT_TRUE(n.read) << n.why;
    EXPECT_EQ(n.reading.verdict, health_verdict::passed);
    EXPECT_EQ(health_summary(n.reading), "PASSED, media errors 0, error log entries 5, percentage used 2, temperature 36");
}

// Whatever smartctl says or fails to say, the outcome is a reading or a reason.
TEST(Smartctl, ReasonsForNoReading)
{
    struct row {
        const char* what;
        std::string json;
        // The exit status as passed beside the JSON, which decides before the data does: status 2
        // refuses an answer holding the complete ATA data, while status 64 still gives a reading.
        // Status 4 is no reason in itself; that row is refused because neither a verdict nor a
        // counter was found.
        int status;
        const char* why;  // empty: a reading
    } rows[] = {
        {"a loop device: smartctl's own message", answer("", 1, "/dev/loop0: Unable to detect device type"), 1,
         "/dev/loop0: Unable to detect device type"},
        {"the disk could not be opened, no message", answer(kAta, 2), 2,
         "smartctl exit status 2 (the disk could not be opened, or gave no identity)"},
        {"a command line it did not take", answer("", 1), 1,
         "smartctl exit status 1 (it did not take its command line)"},
        {"no JSON at all", "Segmentation fault", 139,
         "smartctl's answer (exit status 139) is no JSON document: unexpected character at byte 0"},
        {"JSON but no object", "[1,2]", 0, "smartctl's answer (exit status 0) is no JSON document"},
        {"identity but no SMART data", answer("\"model_name\":\"QEMU HARDDISK\""), 4,
         "no SMART data in smartctl's answer"},
        {"the error log bit: still a reading", answer(kNvme, 64), 64, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        health_answer a = health_from_smartctl(r.json, r.status, 0);
        // An empty reason stands for a reading, so the two checks together also demand that a
        // successful answer leaves no reason behind.
        EXPECT_EQ(a.read, r.why[0] == '\0');
        EXPECT_EQ(a.why, r.why);
    }
}

// Counters that are no counts are no readings; texts from the disk's firmware
// come out one short line without control characters, whatever they hold.
TEST(Smartctl, DistrustsWhatTheDiskSays)
{
    // The rows of the table fail in different ways: a negative value, a fraction, a raw that is no
    // object, no raw at all, an id given as text, and an element that is no object. The last row
    // is sound and reuses id 197, so a bad row must neither stop the walk through the table nor
    // use up its id. The temperature is too large for a 64-bit count.
    std::string hostile = "\"model_name\":\"evil\\n\\u001b[2Jmodel\\u0085\",\"serial_number\":\"" +
                          std::string(5000, 'S') + "\",\"smart_status\":{\"passed\":\"yes\"},"
                          "\"ata_smart_attributes\":{\"table\":[{\"id\":5,\"raw\":{\"value\":-3}},"
                          "{\"id\":197,\"raw\":{\"value\":2.5}},{\"id\":198,\"raw\":\"x\"},{\"id\":199},"
                          "{\"id\":\"5\",\"raw\":{\"value\":7}},\"junk\",{\"id\":197,\"raw\":{\"value\":4}}]},"
                          "\"temperature\":{\"current\":99999999999999999999}";
    health_answer a = health_from_smartctl(answer(hostile), 0, 0);
    ASSERT_TRUE(a.read) << a.why;  // one counter is good: pending, from its second row
    // The escapes are decoded before the cleaning: the newline, the escape character and U+0085
    // become one question mark apiece, though U+0085 takes two bytes in UTF-8. The printable "[2J"
    // that followed the escape character stays.
    EXPECT_EQ(a.reading.model, "evil??[2Jmodel?");
    // 5000 characters are cut to 128, without a mark that something is gone.
    EXPECT_EQ(a.reading.serial, std::string(128, 'S'));
    // The text "yes" is not the JSON value true, so it gives no verdict. The reading exists thanks
    // to the one good counter; an unknown verdict alone would not be enough.
    EXPECT_EQ(a.reading.verdict, health_verdict::unknown);
    EXPECT_EQ(health_summary(a.reading), "unknown, pending sectors 4");
}

// ---- smartctl's JSON, malformed or odd ----

// What the reader says of a document it refuses, after the common words.
std::string refused(const std::string& reason)
{
    // The status is fixed at 0, so this matches answers that were passed with exit status 0. With
    // an empty reason it gives the common beginning, which the test of cut answers uses as a
    // prefix.
    return "smartctl's answer (exit status 0) is no JSON document: " + reason;
}

// A value may sit in this many arrays and objects, the document itself
// counted, and no more: deeper nesting is refused, not followed down the stack.
constexpr int kMaxNesting = 32;

// What counts is how many brackets enclose a value, not how many brackets there are. In nested(33,
// "1") the 1 sits inside 33 arrays and is refused, at its own place, byte 33. In nested(33, "")
// the innermost array is itself the deepest value, sits inside 32 and is accepted.
std::string nested(int depth, const std::string& inside)
{
    return std::string(depth, '[') + inside + std::string(depth, ']');
}

TEST(SmartctlJson, RefusesWhatIsNotOneDocument)
{
    std::string ata = answer(kAta);
    struct row {
        // A std::string because some rows hold a NUL, at which a plain literal would end. That is
        // why "[1,\0]" is built with its length, 5: the reader must see the NUL at byte 3 and what
        // follows it.
        std::string json;
        // Bytes count from 0, but the place named depends on the error. Where a comma, colon or
        // closing bracket was due, it is one past the first byte of what stood there: in [1 23]
        // the 2 is at byte 3 and the message says 4. Text after the value and a wrong member name
        // are placed at their own first byte, and a document that stops early at its length.
        std::string why;
    } rows[] = {
        {"", "no value at byte 0"},
        {"   ", "no value at byte 3"},
        {"{", "expected a member name at byte 1"},
        {"{\"a\":1", "expected ',' or '}' at byte 6"},
        {"{\"a\" 1}", "expected ':' at byte 6"},
        {"{a:1}", "expected a member name at byte 1"},
        {"{\"a\":1,}", "expected a member name at byte 7"},
        {"{-", "expected a member name at byte 1"},
        {"{ 1.:1}", "expected a member name at byte 2"},
        {"{\"a\":1,-}", "expected a member name at byte 7"},
        {"[1,]", "unexpected character at byte 3"},
        {"[1 2]", "expected ',' or ']' at byte 4"},
        {"{\"a\":1}{}", "text after the value at byte 7"},
        {"{\"a\":1} x", "text after the value at byte 8"},
        {"{} true", "text after the value at byte 3"},
        {"{} \"a b\"", "text after the value at byte 3"},
        {"null 12", "text after the value at byte 5"},
        {"[1 23]", "expected ',' or ']' at byte 4"},
        {"[1 -2.5e3]", "expected ',' or ']' at byte 4"},
        {"[true false]", "expected ',' or ']' at byte 7"},
        {"{\"a\" \"b\"}", "expected ':' at byte 6"},
        {"{\"a\":1 \"xyz\"}", "expected ',' or '}' at byte 8"},
        // A token that is itself broken, where a comma, colon or the end was due.
        {"[1 \"a\nb\"]", "expected ',' or ']' at byte 4"},
        {"[1 -x]", "expected ',' or ']' at byte 4"},
        {"[24-]", "expected ',' or ']' at byte 4"},
        {"{\"a\":1e5-x}", "expected ',' or '}' at byte 9"},
        {"{\"a\" \"b\\x\"}", "expected ':' at byte 6"},
        {"{\"a\":1 \"c\\\"d\x01\"}", "expected ',' or '}' at byte 8"},
        {"{} \"\xff\"", "text after the value at byte 3"},
        {"{} 1.x", "text after the value at byte 3"},
        {"[false-A]", "expected ',' or ']' at byte 7"},
        {"{\"a\":01e,}", "expected ',' or '}' at byte 7"},
        // A number past a double's range is a number all the same.
        {"[3-1e999]", "expected ',' or ']' at byte 3"},
        {"[1e999E]", "expected ',' or ']' at byte 7"},
        {"[-1e999.5]", "expected ',' or ']' at byte 8"},
        {"01", "text after the value at byte 1"},
        {"-", "bad number at byte 1"},
        {"1.", "bad number at byte 2"},
        {".5", "unexpected character at byte 0"},
        {"1e", "bad number at byte 2"},
        {"[1.e5]", "bad number at byte 3"},
        {"+1", "unexpected character at byte 0"},
        {"NaN", "unexpected character at byte 0"},
        {"Infinity", "unexpected character at byte 0"},
        {"tru", "unknown word at byte 0"},
        {"nul", "unknown word at byte 0"},
        {"[nul]", "unknown word at byte 1"},
        {"[truex]", "expected ',' or ']' at byte 6"},
        {"{\"a\":}", "unexpected character at byte 5"},
        {"{\"a\":[1,2}", "expected ',' or ']' at byte 10"},
        {"{\"a\":1]", "expected ',' or '}' at byte 7"},
        {"{\"a\":1, \"b\"}", "expected ':' at byte 12"},
        {"\"abc", "string not ended at byte 4"},
        {"\"a\nb\"", "control character in string at byte 2"},
        {"\"\\x41\"", "bad escape at byte 2"},
        {"\"\\u12\"", "bad \\u escape at byte 5"},
        {"\"\\ud800\"", "lone surrogate at byte 7"},
        {"\"\\ud800\\u0041\"", "lone surrogate at byte 13"},
        {"\"\\udc00\"", "lone surrogate at byte 7"},
        {"\"\xff\"", "not UTF-8 at byte 1"},
        {"\"\xc0\xaf\"", "not UTF-8 at byte 1"},
        {"\"\xed\xa0\x80\"", "not UTF-8 at byte 1"},
        {"'a'", "unexpected character at byte 0"},
        {"Segmentation fault", "unexpected character at byte 0"},
        // A byte order mark is no blank, and a NUL ends nothing.
        {"\xef\xbb\xbf" + ata, "unexpected character at byte 0"},
        {ata + std::string(1, '\0'), "text after the value at byte " + std::to_string(ata.size())},
        {std::string("[1,\0]", 5), "unexpected character at byte 3"},
        {answer("\"model_name\":\"ST4000\xc3\"," + std::string(kAta)), "not UTF-8 at byte 116"},
        // One level past the limit, and far past it.
        {nested(kMaxNesting + 1, "1"), "nested too deep at byte 33"},
        {nested(kMaxNesting + 2, ""), "nested too deep at byte 33"},
        {"{\"a\":" + nested(kMaxNesting - 1, "{\"b\": 1}") + "}", "nested too deep at byte 41"},
        {nested(100000, ""), "nested too deep at byte 33"},
    };
    for (const row& r : rows) {
        // Cut to 80 bytes because one row is 200000 brackets long and would flood the output of a
        // failure.
        SCOPED_TRACE(r.json.substr(0, 80));
        health_answer a = health_from_smartctl(r.json, 0, 0);
        EXPECT_FALSE(a.read);
        EXPECT_EQ(a.why, refused(r.why));
    }
    // An answer cut anywhere is refused, never read in part.
    for (const std::string& whole : {ata, answer(kNvme)}) {
        // Stops one short of the whole text, which is valid. The answer is a single object closed
        // by its last byte, so a shorter piece cannot be a complete document; n = 0 tries the
        // empty one.
        for (size_t n = 0; n < whole.size(); n++) {
            health_answer a = health_from_smartctl(whole.substr(0, n), 0, 0);
            EXPECT_FALSE(a.read) << whole.substr(0, n);
            // Looks for the common words at position 0, that is, as a prefix. The rest of the
            // reason changes with the place of the cut and is left open.
            EXPECT_EQ(a.why.rfind(refused(""), 0), 0u) << a.why;
        }
    }
}

// Numbers past what a count holds, values of the wrong kind, a name given
// twice: each document is read one way, or refused for want of data.
TEST(SmartctlJson, ReadsOddValuesOneWay)
{
    // V is pasted in as it stands, so a row can smuggle in more than a value: 30,"current":40
    // makes two members of one name inside the same object.
    auto temperature = [](const std::string& v) { return "\"temperature\":{\"current\":" + v + "}"; };
    const char* none = "";
    struct row {
        // Numbers are taken when written as whole numbers from 0 to 9223372036854775807, the
        // largest signed 64-bit value; one more is refused, not wrapped or clipped. An id obeys
        // the same care: 18446744073709551621 is 2^64 + 5 and must not pass for id 5. A first
        // member of the wrong kind still hides a good second one of the same name.
        std::string members;
        // These documents are all sound JSON, so a row without a reading must fail for want of
        // data and not with a parse error. A verdict alone is enough for a reading, as "PASSED"
        // shows.
        const char* summary;  // empty: no reading
    } rows[] = {
        {temperature("0"), "unknown, temperature 0"},
        {temperature("-0"), "unknown, temperature 0"},
        {temperature("9223372036854775807"), "unknown, temperature 9223372036854775807"},
        {temperature("9223372036854775808"), none},
        {temperature("18446744073709551615"), none},
        {temperature("18446744073709551616"), none},
        {temperature("123456789012345678901234567890"), none},
        {temperature("-1"), none},
        {temperature("-9223372036854775808"), none},
        {temperature("-9223372036854775809"), none},
        {temperature("41.0"), none},
        {temperature("4.1e1"), none},
        {temperature("41e0"), none},
        {temperature("1e400"), none},
        {temperature("-1e400"), none},
        {temperature("1e-400"), none},
        {temperature("\"41\""), none},
        {temperature("true"), none},
        {temperature("null"), none},
        {temperature("[41]"), none},
        {temperature("{\"v\":41}"), none},
        {"\"temperature\":[{\"current\":41}]", none},
        {"\"temperature\":41", none},
        // The first of two members of one name is the one read.
        {temperature("30,\"current\":40"), "unknown, temperature 30"},
        {temperature("\"x\",\"current\":40"), none},
        {temperature("30") + "," + temperature("40"), "unknown, temperature 30"},
        {temperature("{\"current\":1,\"current\":2},\"current\":40"), none},
        {"\"temperature\":{\"curr\\u0065nt\":41}", "unknown, temperature 41"},
        // A value nested as deep as allowed is read past.
        {"\"x\":" + nested(kMaxNesting - 1, "1") + "," + temperature("41"), "unknown, temperature 41"},
        {"\"smart_status\":{\"passed\":true}", "PASSED"},
        {"\"smart_status\":{\"passed\":\"true\"}", none},
        {"\"smart_status\":{\"passed\":1}", none},
        {"\"smart_status\":{\"passed\":false,\"passed\":true}", "FAILED"},
        {"\"smart_status\":[{\"passed\":true}]", none},
        {"\"ata_smart_attributes\":{\"table\":{\"id\":5,\"raw\":{\"value\":1}}}", none},
        {"\"ata_smart_attributes\":{\"table\":[{\"id\":5.0,\"raw\":{\"value\":1}},{\"id\":18446744073709551621,"
         "\"raw\":{\"value\":1}},{\"id\":5,\"raw\":{\"value\":2},\"raw\":{\"value\":3}}]}",
         "unknown, reallocated sectors 2"},
        {"\"nvme_smart_health_information_log\":[1],\"nvme_smart_health_information_log\":{\"media_errors\":1}",
         none},
        {"\"nvme_smart_health_information_log\":{\"media_errors\":1e0,\"percentage_used\":120}",
         "unknown, percentage used 120"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.members);
        health_answer a = health_from_smartctl(answer(r.members), 0, 0);
        EXPECT_EQ(a.read, r.summary[0] != '\0') << a.why;
        // Both sides choose by a.read, so a reading is compared with the summary and a refusal
        // with the one reason allowed here. If a.read itself is wrong, the check above reports it.
        EXPECT_EQ(a.read ? health_summary(a.reading) : a.why, a.read ? r.summary : "no SMART data in smartctl's answer");
    }
}

// Texts are taken as their escapes and characters say, then cleaned.
TEST(SmartctlJson, ReadsTextsAsWritten)
{
    struct row {
        // The text placed after "model_name": as it stands, quotes included, so a row can also
        // hold a number, an array or a second member.
        const char* json;
        const char* model;
    } rows[] = {
        {"\"a\\\"\\\\\\/\\u00e9\\ud83d\\ude00\xc3\xa9\"", "a\"\\/\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9"},
        {"\"a\\u0000b\\tc\\u007f\xc2\x85\"", "a?b?c??"},
        {"\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\"", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
        {"\"first\",\"model_name\":\"second\"", "first"},
        {"17", ""},
        {"[\"a\"]", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.json);
        // kAta supplies the data that makes this a reading, and brings a model_name of its own. As
        // the first of two members counts, the row's value wins, and a number or an array leaves
        // the model empty instead of falling back to the one in kAta.
        health_answer a = health_from_smartctl(answer("\"model_name\":" + std::string(r.json) + "," + kAta), 0, 0);
        ASSERT_TRUE(a.read) << a.why;
        EXPECT_EQ(a.reading.model, r.model);
    }
    // Not an object: no reading, and no reason from the reader.
    for (const std::string& doc : {std::string("[1,2]"), std::string("\"{}\""), std::string("null"),
                                   std::string(" true "), nested(kMaxNesting, "1"), nested(kMaxNesting + 1, "")}) {
        // The whole text is compared, so nothing may follow "document": the reader accepted these,
        // and they were turned down for not being objects. The last one has 33 brackets, yet its
        // innermost empty array sits in just 32.
        EXPECT_EQ(health_from_smartctl(doc, 0, 0).why, "smartctl's answer (exit status 0) is no JSON document") << doc.substr(0, 80);
    }
}

TEST(Smartctl, WhatChanged)
{
    // Both readings come from the same answer, and then two fields of the earlier one are altered.
    // The list of changes must hold those two and nothing else, the verdict first. The differing
    // times, 1 and 2, are no change.
    health_reading before = health_from_smartctl(answer(kAta), 0, 1).reading;
    before.verdict = health_verdict::passed;
    before.counters[(int)health_counter::pending] = 0;
    health_reading after = health_from_smartctl(answer(kAta), 0, 2).reading;
    EXPECT_EQ(health_changes(before, after, kChangeArrow),
              (std::vector<std::string>{"health PASSED \xe2\x86\x92 FAILED", "pending sectors 0 \xe2\x86\x92 24"}));
    EXPECT_TRUE(health_changes(after, after, "->").empty());
    // A counter read only once tells no change.
    after.counters[(int)health_counter::temperature].reset();
    before.counters[(int)health_counter::temperature] = 20;
    // The temperature is now 20 before and missing after. Counting that as a change would make
    // three.
    EXPECT_EQ(health_changes(before, after, "->").size(), 2u);

    disk_health h{before, after};
    std::string mail = health_email(h);
    // The line breaks at both ends pin the whole line, so the temperature that was read just once
    // cannot appear in it either. The e-mail writes "->" where the XML below uses the arrow
    // character.
    EXPECT_NE(mail.find("\nChanged: health PASSED -> FAILED, pending sectors 0 -> 24\n"), std::string::npos) << mail;
    for (char c : mail) {
        EXPECT_LT((unsigned char)c, 0x80) << mail;  // the e-mail goes without a character set
    }
    EXPECT_NE(health_xml(h).find("<change>pending sectors 0 \xe2\x86\x92 24</change>\n"), std::string::npos);
    EXPECT_EQ(health_xml(disk_health{}), "");
    EXPECT_EQ(health_email(disk_health{}), "");
    // The JSON form gives null where the XML and e-mail forms give nothing, so that the result is
    // still a JSON value.
    EXPECT_EQ(health_json(disk_health{}), "null");
}

// ---- The state file ----

scan_record small_record()
{
    // A scan stopped after two steps of 10 MiB in an area of 100 MiB. The position counts in MiB,
    // so 20 there and 20 * kMiB in returnedUpTo name the same place and must be changed together.
    // The health is left unset, which the test below starts from.
    scan_record s;
    s.diskname = "/dev/sda";
    s.phase = scan_phase::stopped;
    s.areaEnd = 100 * kMiB;
    s.stepBytes = 10 * kMiB;
    s.position = 20;
    s.returnedUpTo = 20 * kMiB;
    s.result.bytesRead = 20 * kMiB;
    s.plannedRate = INFINITY;  // unpaced
    s.result.timeBegin = 1700000000;
    s.deadline = s.result.timeBegin;
    s.written = s.result.timeBegin + 60;
    return s;
}

TEST(StateHealth, ReadingsReadBackAndAreOptional)
{
    scan_record s = small_record();
    std::string why;
    scan_record back;
    std::string without = state_text(s);
    ASSERT_TRUE(state_parse(without, &back, &why)) << why;  // as an older vorsk wrote it
    EXPECT_EQ(without.find("health"), std::string::npos);
    EXPECT_EQ(back.health, disk_health{});

    s.health.before = health_from_smartctl(answer(kAta), 0, 1700000000).reading;
    // The quotes make the round trip prove the escaping: they are written with a backslash and
    // must come back without it.
    s.health.before->model = "a \"quoted\" model";
    std::string text = state_text(s);
    EXPECT_NE(text.find("\nhealth-before 1700000000 failed reallocated_sectors=8 pending_sectors=24 "
                        "offline_uncorrectable_sectors=24 udma_crc_errors=3 temperature_celsius=41\n"
                        "health-protocol \"ATA\"\nhealth-model \"a \\\"quoted\\\" model\"\n"),
              std::string::npos)
        << text;
    ASSERT_TRUE(state_parse(text, &back, &why)) << why;
    EXPECT_EQ(back.health, s.health);
    s.health.after = health_from_smartctl(answer(kNvme), 0, 1700000100).reading;
    ASSERT_TRUE(state_parse(state_text(s), &back, &why)) << why;
    EXPECT_EQ(back.health, s.health);

    // The entries fail in turn for a time that is no number, an unknown verdict word, an unknown
    // counter name, a negative count, and a counter given twice.
    for (const char* bad : {"health-before x failed", "health-before 1 good", "health-before 1 passed pending=1",
                            "health-before 1 passed pending_sectors=-1", "health-before 1 passed pending_sectors=1 pending_sectors=2"}) {
        std::string t = text;
        size_t at = t.find("health-before");
        // Replaces the one line up to its line break and leaves the rest of a text that parsed
        // before, so a refusal can come from nothing but the new line.
        t.replace(at, t.find('\n', at) - at, bad);
        EXPECT_FALSE(state_parse(t, &back, &why)) << bad;
    }
}

// ---- Running smartctl ----

TEST(Capture, TakesTheOutputAndTheExitStatus)
{
    program_output o = capture_program("/bin/sh", {"sh", "-c", "echo \"$X\"; ls /proc/self/fd; exit 3"}, {"X=given"},
                                       10, 4096);
    ASSERT_EQ(o.how, program_output::end::exited) << o.why;
    // The status is the shell's own 3, not the result of the ls that ran before it.
    EXPECT_EQ(o.status, 3);
    // Its environment is the one given, and it inherits no descriptor but its three.
    EXPECT_EQ(o.out, "given\n0\n1\n2\n3\n");  // 3: ls's own look at the folder
}

TEST(Capture, BoundsTimeAndSize)
{
    struct row {
        const char* what;
        std::vector<std::string> argv;
        // Closing the output is not the end of the program: the second row reaches the end of its
        // output at once and must still be timed out. In the third, a child of the shell holds the
        // output open as well. The endless writer has to pass the size limit before the time limit
        // to end as too_long.
        program_output::end how;
    } rows[] = {
        {"hangs", {"sh", "-c", "exec sleep 30"}, program_output::end::timed_out},
        {"closes its output and hangs", {"sh", "-c", "exec >&-; exec sleep 30"}, program_output::end::timed_out},
        {"hangs in a child that keeps the output", {"sh", "-c", "sleep 3 & wait"}, program_output::end::timed_out},
        {"writes without end", {"sh", "-c", "while :; do echo yyyyyyyyyyyyyyyyyyyyyyyy; done"},
         program_output::end::too_long},
        {"is killed", {"sh", "-c", "kill -9 $$"}, program_output::end::signalled},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A monotonic clock, so setting the system's time during the test cannot upset the
        // measured span.
        double t0 = usec_seconds(mono_usec());
        program_output o = capture_program("/bin/sh", r.argv, {"PATH=/usr/bin:/bin"}, 0.5, 65536);
        EXPECT_EQ(o.how, r.how) << o.why;
        EXPECT_LT(usec_seconds(mono_usec()) - t0, 5.0);
        // The limit bounds what is kept, also for the program that wrote more than that.
        EXPECT_LE(o.out.size(), 65536u);
    }
    program_output o = capture_program("/nonexistent/smartctl", {"smartctl"}, {}, 1, 10);
    // A program that cannot be started is told apart from one that ran and failed, and the reason
    // carries the system's error.
    EXPECT_EQ(o.how, program_output::end::not_started);
    EXPECT_EQ(o.why, "cannot start '/nonexistent/smartctl', errno: 2 (No such file or directory)");
}

} // namespace

namespace {

// The info series names the disk as its firmware does: the label values
// escaped as the text format wants them.
TEST(HealthMetrics, InfoLabelsAreEscaped)
{
    run_metrics m;
    m.disks.emplace_back();
    m.disks[0].device = "/dev/sda";
    health_reading r = health_from_smartctl(answer(kNvme), 0, 1700000000).reading;
    r.model = "a \"quoted\" \\model";
    m.disks[0].health = r;
    m.disks.emplace_back();
    m.disks[1].device = "/dev/loop0";  // no SMART data: no series
    std::string text = metrics_health_text(m);
    // In a label value a quote becomes \" and a backslash becomes \\, so the one backslash in the
    // model is written as two. Unescaped, the quote would end the label early.
    EXPECT_NE(text.find("\nvorsk_disk_info{device=\"/dev/sda\",model=\"a \\\"quoted\\\" \\\\model\","
                        "serial=\"S4EWNX0R123456A\",firmware=\"2B2QEXM7\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nvorsk_disk_error_log_entries{device=\"/dev/sda\"} 5\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("loop0"), std::string::npos) << text;
    // The search covers the whole text, so a counter that no disk has must not leave even a
    // heading behind.
    EXPECT_EQ(text.find("pending"), std::string::npos) << text;  // no disk read it
    m.disks.pop_back();
    m.disks[0].health.reset();
    // With no reading left the text is empty altogether, although a disk is still listed.
    EXPECT_EQ(metrics_health_text(m), "");
}

// A stop request ends the wait for smartctl at once, and kills it.
void capture_until_stopped()
{
    // The stop has to be arranged first, because capture_program blocks until the program ends or
    // is given up.
    stop_this_process_after(200000);
    double t0 = usec_seconds(mono_usec());
    program_output o = capture_program("/bin/sh", {"sh", "-c", "exec sleep 30"}, {}, 20, 4096);
    // The 5 seconds lie well under the 20 allowed to the program, so a wait that ran to its time
    // limit would fail here as well as on the kind of ending.
    bool quick = usec_seconds(mono_usec()) - t0 < 5;
    // The outcome leaves as an exit code because this runs in a process of its own, where a failed
    // expectation would not count for the test. _exit skips the exit handlers and destructors.
    _exit(o.how == program_output::end::stopped && quick ? 0 : 1);
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others, before other tests may
// have started threads.
TEST(CaptureDeathTest, AStopEndsTheWait)
{
    // The function runs in a child process, so the stop request ends there and does not touch the
    // tests that follow.
    EXPECT_EXIT(capture_until_stopped(), testing::ExitedWithCode(0), "");
}

} // namespace
