// SPDX-License-Identifier: MIT
// The XML element texts and the results file's life cycle, in this process.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "e2e.h"
#include "report/xml.h"

TEST(XmlElements, TextEscapesOnlyAmpersandAndAngleBrackets)
{
    struct row {
        const char* in;
        const char* out;      // escaped
        const char* element;  // in an element: what no parser takes shows as U+FFFD
    };
    const row rows[] = {
        {"/dev/sdb", "/dev/sdb", "/dev/sdb"},
        {"", "", ""},
        {"a&b<c>d", "a&amp;b&lt;c&gt;d", "a&amp;b&lt;c&gt;d"},
        {"&amp;", "&amp;amp;", "&amp;amp;"},            // an entity already there is escaped again
        {"<<>>&&", "&lt;&lt;&gt;&gt;&amp;&amp;", "&lt;&lt;&gt;&gt;&amp;&amp;"},
        {"it's \"quoted\" ;#", "it's \"quoted\" ;#", "it's \"quoted\" ;#"},  // element text, not attributes
        // Tab and line feed are XML's own; other control bytes are not.
        {"tab\there\nx\x01\x7f", "tab\there\nx\x01\x7f", "tab\there\nx\xef\xbf\xbd\xef\xbf\xbd"},
        // UTF-8 stays; a stray byte becomes one U+FFFD each.
        {"d\xc3\xa9j\xc3\xa0 \xff\xfe", "d\xc3\xa9j\xc3\xa0 \xff\xfe", "d\xc3\xa9j\xc3\xa0 \xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(xml_escape_text(r.in), r.out) << r.in;
        EXPECT_EQ(xml_encode_string("name", r.in), std::string("<name>") + r.element + "</name>") << r.in;
        EXPECT_EQ(xml_encode_string("name", std::string(r.in)), std::string("<name>") + r.element + "</name>") << r.in;
    }
    // A NUL inside a string value is a byte like any other to the escape, and
    // one no XML parser takes in an element.
    EXPECT_EQ(xml_escape_text(std::string("a\0<", 3)), std::string("a\0&lt;", 6));
    EXPECT_EQ(xml_encode_string("h", std::string("a\0<", 3)), "<h>a\xef\xbf\xbd&lt;</h>");
}

TEST(XmlElements, Numbers)
{
    EXPECT_EQ(xml_encode_int("countSlow", 0), "<countSlow>0</countSlow>");
    EXPECT_EQ(xml_encode_int("t", -2147483647 - 1), "<t>-2147483648</t>");
    EXPECT_EQ(xml_encode_uint64("size", UINT64_MAX), "<size>18446744073709551615</size>");
    EXPECT_EQ(xml_encode_double("r", 100000000.0), "<r>1e+08</r>");
    EXPECT_EQ(xml_encode_double("r", 999999.0), "<r>999999</r>");
    EXPECT_EQ(xml_encode_double("r", 0.000422), "<r>0.000422</r>");
}

TEST(XmlResults, OpenWritesOpeningLineAtOnceAndFinishRenames)
{
    temp_dir d;
    std::string final = d / "r.xml";
    write_file(final, "older document\n");
    xml_results x;
    ASSERT_EQ(0, xml_results_open(&x, system_world().files, final.c_str()));
    EXPECT_EQ(x.xmlFilenameTmp, final + ".tmp");
    // Unbuffered: on disk before anything else happens.
    EXPECT_EQ(read_file(final + ".tmp"), "<scrub>\n");
    fputs("<disk>\n</disk>\n", x.fxml);
    EXPECT_EQ(read_file(final), "older document\n");

    FILE* flog = tmpfile();
    xml_results_finish(&x, flog);
    EXPECT_EQ(x.fxml, nullptr);
    EXPECT_EQ(read_file(final), "<scrub>\n<disk>\n</disk>\n</scrub>\n");
    EXPECT_FALSE(file_exists(final + ".tmp"));
    EXPECT_EQ(ftell(flog), 0) << "nothing to log";
    fclose(flog);
    // Finishing again does nothing.
    xml_results_finish(&x, stderr);
}

TEST(XmlResults, FailedRenameKeepsTheDocumentAndLogs)
{
    temp_dir d;
    std::string final = d / "r.xml";
    ASSERT_EQ(mkdir(final.c_str(), 0755), 0);
    write_file(final + "/keep", "x");
    xml_results x;
    ASSERT_EQ(0, xml_results_open(&x, system_world().files, final.c_str()));
    FILE* flog = tmpfile();
    xml_results_finish(&x, flog);
    EXPECT_EQ(read_file(final + ".tmp"), "<scrub>\n</scrub>\n");
    rewind(flog);
    char line[4096] = {};
    ASSERT_NE(fgets(line, sizeof line, flog), nullptr);
    // A file cannot replace a directory, empty or not: EISDIR.
    EXPECT_EQ(std::string(line), "Cannot rename xml file '" + final + ".tmp' to '" + final + "', errno " +
                                     std::to_string(EISDIR) + " (" + strerror(EISDIR) + ")\n");
    EXPECT_EQ(fgets(line, sizeof line, flog), nullptr) << "one line only";
    fclose(flog);
}

TEST(XmlResults, OpenTwiceLeavesTheFirstWithItsOpeningLine)
{
    temp_dir d;
    xml_results x;
    ASSERT_EQ(0, xml_results_open(&x, system_world().files, (d / "a.xml").c_str()));
    ASSERT_EQ(0, xml_results_open(&x, system_world().files, (d / "b.xml").c_str()));
    fputs("<disk>\n</disk>\n", x.fxml);
    xml_results_finish(&x, stderr);
    EXPECT_EQ(read_file(d / "a.xml.tmp"), "<scrub>\n");
    EXPECT_FALSE(file_exists(d / "a.xml"));
    EXPECT_EQ(read_file(d / "b.xml"), "<scrub>\n<disk>\n</disk>\n</scrub>\n");
}

TEST(XmlResults, OpenFailureGivesItsErrno)
{
    temp_dir d;
    xml_results x;
    EXPECT_EQ(xml_results_open(&x, system_world().files, (d / "missing/r.xml").c_str()), ENOENT);
    EXPECT_EQ(x.xmlFilenameTmp, d / "missing/r.xml.tmp");
    EXPECT_EQ(x.fxml, nullptr);
}

// Two runs with one --xml (a run by hand beside the timer's): the second
// leaves the first's document in the making alone, where removing it would
// lose the first run's results. Once the first has put its document in
// place, or where a killed run left one that no one holds, the name is free.
TEST(XmlResults, ASecondRunLeavesTheFirstsDocumentAlone)
{
    temp_dir d;
    std::string final = d / "r.xml";
    xml_results first;
    ASSERT_EQ(0, xml_results_open(&first, system_world().files, final.c_str()));
    xml_results second;
    EXPECT_EQ(xml_results_open(&second, system_world().files, final.c_str()), EBUSY);
    EXPECT_EQ(second.fxml, nullptr);
    fputs("<disk>\n</disk>\n", first.fxml);
    xml_results_finish(&first, stderr);
    EXPECT_EQ(read_file(final), "<scrub>\n<disk>\n</disk>\n</scrub>\n");

    ASSERT_EQ(0, xml_results_open(&second, system_world().files, final.c_str()));
    xml_results third;
    EXPECT_EQ(xml_results_open(&third, system_world().files, final.c_str()), EBUSY) << "held until it is renamed or removed";
    xml_results_abandon(&second);
    EXPECT_FALSE(file_exists(final + ".tmp"));
    EXPECT_EQ(read_file(final), "<scrub>\n<disk>\n</disk>\n</scrub>\n");

    write_file(final + ".tmp", "<scrub>\n");  // what a killed run left
    ASSERT_EQ(xml_results_open(&third, system_world().files, final.c_str()), 0);
    EXPECT_EQ(read_file(final + ".tmp"), "<scrub>\n");
    xml_results_abandon(&third);
}
