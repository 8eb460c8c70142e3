// SPDX-License-Identifier: MIT
#include "log_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string_view>

#include "sys/text.h"

// Turns the program's text output into text and numbers that tests can compare. In shape_log the
// stamps are replaced first, because the summary pattern expects the fixed stamp; then quoted
// paths become roles, and the text is cut into lines that keep their line feeds. Each line is then
// dropped, rewritten or copied, and the times that vary between runs move into vectors beside the
// text. Mismatches are recorded as test failures without ending the caller.
size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        n++;
    }
    return n;
}

std::vector<std::string> split_lines(const std::string& text, line_ends ends)
{
    std::vector<std::string> lines;
    for (std::string_view l : lines_of(text)) {
        // The pieces are views into TEXT itself, which is what lets the test below work out where
        // each one ends.
        lines.emplace_back(l);
        // Each line but a last one without it was followed by its line feed.
        if (ends == line_ends::kept && (size_t)(l.data() - text.data()) + l.size() < text.size()) {
            // For "a\nb" the first line ends at offset 1 of 3 and gets its line feed back; "b"
            // ends at 3 and gets none.
            lines.back() += '\n';
        }
    }
    return lines;
}

std::string strip_stamps(const std::string& text)
{
    // A carriage return counts as a line start too, and $1 puts back whichever start was matched.
    static const std::regex stamp("(^|\n|\r)[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}: ");
    return std::regex_replace(text, stamp, "$1STAMP: ");
}

const char* const kSummaryLinePattern =
    "STAMP: Disk '([^']*)' size [0-9.]+ GiBytes, ([0-9]+ slow reads, [0-9]+ unreadable areas, [0-9]+ aborted), "
    "data rate: min: [-0-9a-z]+, max: [-0-9a-z]+, average: [-0-9a-z]+ MiBytes/sec, effective: [-0-9a-z]+ "
    "MiBytes/sec, elapsed [0-9]+ sec, longest read time ([0-9.]+) sec\n";

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a TO that contains FROM is not replaced
    // again. An empty FROM would match everywhere, so it changes nothing.
    for (size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The summary line, checked and cut down; its longest read time kept aside.
std::string shaped_summary(const std::string& line, const log_shape& how, shaped_log* out)
{
    static const std::regex summary(kSummaryLinePattern);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, summary)) << line;
    // EXPECT_TRUE does not return, so a line without a match leaves here unchanged and adds
    // nothing to longest.
    if (m.empty()) {
        return line;
    }
    out->longest.push_back(std::atof(m[3].str().c_str()));
    return how.summaryCounts ? "SUMMARY '" + m[1].str() + "' " + m[2].str() + "\n" : "SUMMARY\n";
}

} // namespace

shaped_log shape_log(const std::string& raw, const log_shape& how)
{
    static const std::regex slow("(At [0-9]+ MiBytes: Slow read around offset [0-9]+, read time: )([0-9.]+)( sec\n)");
    static const std::regex tooSlow(
        "(At [0-9]+ MiBytes: Extremely slow read at offset [0-9]+: )([0-9.]+)( sec, giving up\\.\n)");
    std::string s = strip_stamps(raw);
    for (const auto& [path, role] : how.names) {
        // The quotes are part of what is searched for, so the name '/a' does not touch a longer
        // path such as '/a1'.
        s = replace_all(s, "'" + path + "'", "'" + role + "'");
    }
    shaped_log out;
    for (std::string line : split_lines(s, line_ends::kept)) {
        std::smatch m;
        if (line.starts_with("No SMART data for '") || line.starts_with("No disk health readings: ")) {
            continue;  // there only where smartctl is installed
        }
        // This loose test sends a misshapen summary line to the strict pattern too, where it fails
        // the test instead of passing as ordinary text.
        if (line.find(": Disk '") != std::string::npos) {
            line = shaped_summary(line, how, &out);
        } else if (std::regex_match(line, m, slow) || std::regex_match(line, m, tooSlow)) {
            out.times.push_back(std::atof(m[2].str().c_str()));
            // The words on both sides of the time are kept, so "read time: 3.2 sec" becomes "read
            // time: T sec".
            line = m[1].str() + "T" + m[3].str();
        }
        out.text += line;
    }
    return out;
}

double xml_number(const std::string& xml, const std::string& tag)
{
    std::smatch m;
    if (!std::regex_search(xml, m, std::regex("<" + tag + ">([^<]*)</" + tag + ">\n"))) {
        ADD_FAILURE() << "no <" << tag << "> in " << xml;
        return NAN;
    }
    // strtod reads "inf" as well, so an infinite value comes back as infinity.
    return std::strtod(m[1].str().c_str(), nullptr);
}
