// SPDX-License-Identifier: MIT
// The state file's lines: "KEY VALUE" with numbers in their shortest exact
// form and texts quoted, written and read back field by field.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

#include "scan/record.h"

constexpr size_t kMaxString = 16384;  // any quoted value, unescaped; longer fault lines are cut

std::string quoted(const std::string& s);

template <typename T>
std::string number(T v)
{
    // Shortest text that reads back to the same value; inf, -inf, nan as such.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

template <typename T>
bool parse_number(std::string_view w, T* v)
{
    auto res = std::from_chars(w.data(), w.data() + w.size(), *v);
    return res.ec == std::errc() && res.ptr == w.data() + w.size();
}

// The text of a quoted value as quoted() writes it, nothing else.
bool unquote(std::string_view q, std::string* out);

constexpr const char* kPhaseWords[] = {"scanning", "stopped", "finished", "gave-up"};
constexpr const char* kKindWords[] = {"file", "block"};
constexpr const char* kMarkWords[] = {"slow", "unreadable", "gave-up"};

// The index of word w in words, or -1.
template <size_t N>
int word_index(const char* const (&words)[N], std::string_view w)
{
    for (size_t i = 0; i < N; i++) {
        if (w == words[i]) {
            return (int)i;
        }
    }
    return -1;
}

// Lines into a string, or straight into a file: a failing disk's map can
// run to many megabytes, which a small box need not hold twice.
struct line_writer {
    std::string out;
    FILE* f = nullptr;  // when set, lines go here and out stays empty
    void raw(const std::string& text)
    {
        if (f != nullptr) {
            fputs(text.c_str(), f);
        } else {
            out += text;
        }
    }
    void line(const char* key, const std::string& value)
    {
        std::string l = key;
        l += ' ';
        l += value;
        l += '\n';
        raw(l);
    }
    template <typename T>
    requires std::is_arithmetic_v<T>
    void operator()(const char* key, const T& v) { line(key, number(v)); }
    void operator()(const char* key, const std::string& v) { line(key, quoted(v)); }
    void operator()(const char* key, const scan_phase& v) { line(key, kPhaseWords[(int)v]); }
    void operator()(const char* key, const disk_kind& v) { line(key, kKindWords[(int)v]); }
};


struct line_reader {
    std::string_view text;
    size_t pos = 0;
    int lineNo = 0;
    std::string why;  // the first failure; empty while all is well

    bool ok() const { return why.empty(); }
    void fail(const std::string& w)
    {
        if (why.empty()) {
            why = "line " + std::to_string(lineNo) + ": " + w;
        }
    }
    // The next line, which must be KEY followed by a blank and the rest.
    bool next(const char* key, std::string_view* rest);
    template <typename T>
    requires std::is_arithmetic_v<T>
    void operator()(const char* key, T& v);
    void operator()(const char* key, std::string& v);
    void operator()(const char* key, scan_phase& v);
    void operator()(const char* key, disk_kind& v);
    // The next line's words after KEY, exactly n of them.
    bool words(const char* key, std::string_view* out, size_t n);
};


template <typename T>
requires std::is_arithmetic_v<T>
void line_reader::operator()(const char* key, T& v)
{
    std::string_view w;
    if (words(key, &w, 1) && !parse_number(w, &v)) {
        fail(std::string("bad value for '") + key + "'");
    }
}
