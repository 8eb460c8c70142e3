// SPDX-License-Identifier: MIT
// Reading the Prometheus text format back in the metrics tests: samples by
// their series as written, the families' HELP and TYPE lines, and every line
// that is neither, so a test sees exactly what a scraper would.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "log_text.h"
#include "report/metrics.h"

struct exposition {
    std::map<std::string, std::string> samples;  // "name{labels}" as written -> value text
    std::vector<std::string> order;               // series in the order they came
    std::vector<std::string> families;            // TYPE lines' names, in order
    std::map<std::string, std::string> types;     // family -> type
    std::map<std::string, int> helps;             // family -> HELP lines seen
    std::vector<std::string> malformed;           // lines that are no sample, HELP, TYPE or blank
};

inline exposition parse_exposition(const std::string& text)
{
    exposition e;
    for (const std::string& line : split_lines(text)) {
        if (line.empty()) {
            continue;
        }
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            size_t nameEnd = line.find(' ', 7);
            std::string name = line.substr(7, nameEnd - 7);
            if (line[2] == 'H') {
                e.helps[name]++;
            } else {
                e.families.push_back(name);
                e.types[name] = nameEnd == std::string::npos ? "" : line.substr(nameEnd + 1);
            }
            continue;
        }
        if (line[0] == '#') {
            continue;  // a comment
        }
        // The series runs to the closing brace, found past escaped quotes in
        // label values (which may hold blanks and braces); then one value and
        // nothing else, since a timestamp would be a third field.
        size_t end = line.find_first_of("{ ");
        if (end != std::string::npos && line[end] == '{') {
            bool quoted = false;
            for (end++; end < line.size(); end++) {
                if (quoted && line[end] == '\\') {
                    end++;
                } else if (line[end] == '"') {
                    quoted = !quoted;
                } else if (!quoted && line[end] == '}') {
                    break;
                }
            }
            end++;
        }
        if (end == std::string::npos || end >= line.size() || line[end] != ' ' ||
            line.find(' ', end + 1) != std::string::npos || end + 1 == line.size()) {
            e.malformed.push_back(line);
            continue;
        }
        std::string series = line.substr(0, end);
        e.samples[series] = line.substr(end + 1);
        e.order.push_back(series);
    }
    return e;
}

// "name{device="..."}" or, with more labels, "name{device="...",more}".
inline std::string device_series(const std::string& name, const std::string& device, const std::string& more = "")
{
    return name + "{device=\"" + metrics_label_value(device) + "\"" + (more.empty() ? "" : "," + more) + "}";
}

// A sample a table expects: its family, its disk ("" for one of the whole
// run), and its value as written.
struct expected_sample {
    const char* family;
    std::string device;
    const char* value;
};

inline void expect_samples(const exposition& e, std::initializer_list<expected_sample> rows)
{
    for (const expected_sample& r : rows) {
        std::string series = r.device.empty() ? r.family : device_series(r.family, r.device);
        auto it = e.samples.find(series);
        EXPECT_EQ(it == e.samples.end() ? "(none)" : it->second, r.value) << series;
    }
}

inline bool has_sample(const exposition& e, const std::string& series)
{
    return e.samples.count(series) != 0;
}

// A sample's value as a number (+Inf, -Inf and NaN as the format spells them);
// NaN, and a test failure, when the series is missing.
inline double sample_value(const exposition& e, const std::string& series)
{
    auto it = e.samples.find(series);
    if (it == e.samples.end()) {
        ADD_FAILURE() << "no sample " << series;
        return NAN;
    }
    const std::string& v = it->second;
    if (v == "+Inf") {
        return INFINITY;
    }
    if (v == "-Inf") {
        return -INFINITY;
    }
    if (v == "NaN") {
        return NAN;
    }
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (end == v.c_str() || *end != '\0') {
        ADD_FAILURE() << "not a number: " << series << " " << v;
        return NAN;
    }
    return d;
}
