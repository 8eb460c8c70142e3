// SPDX-License-Identifier: MIT
// The state file's lines: "KEY VALUE..." with numbers in their shortest exact
// form and texts quoted. One table of lines (report/state_schema.cc) is
// walked by a writer and by a reader alike: each offers the same calls, the
// writer putting the record's values out, the reader taking them in and
// refusing, with the line's number, what no writer puts.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "scan/record.h"

constexpr size_t kMaxString = 16384;  // any quoted value, unescaped; longer lines of text are cut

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

// ---- Values of one word ----

// How a scan before ended, as the phase word of its line: finished or gave-up.
template <typename B>
struct ended_as {
    B& gaveUp;
};
template <typename B>
ended_as(B&) -> ended_as<B>;

// A count written with what was dropped on the way added to it, read as it is.
template <typename I>
struct plus_dropped {
    I& count;
    uint64_t dropped;
};
template <typename I>
plus_dropped(I&, uint64_t) -> plus_dropped<I>;

template <typename T>
requires std::is_arithmetic_v<T>
std::string word_of(const T& v)
{
    return number(v);
}
std::string word_of(const char& c);
std::string word_of(const scan_phase& v);
std::string word_of(const disk_kind& v);
std::string word_of(const plot_mark_kind& v);
std::string word_of(const ended_as<const bool>& v);
template <typename I>
std::string word_of(const plus_dropped<const I>& v)
{
    return number((uint64_t)v.count + v.dropped);
}

template <typename T>
requires std::is_arithmetic_v<T>
bool parse_word(std::string_view w, T& v)
{
    return parse_number(w, &v);
}
bool parse_word(std::string_view w, char& c);
bool parse_word(std::string_view w, scan_phase& v);
bool parse_word(std::string_view w, disk_kind& v);
bool parse_word(std::string_view w, plot_mark_kind& v);
bool parse_word(std::string_view w, const ended_as<bool>& v);
template <typename I>
bool parse_word(std::string_view w, const plus_dropped<I>& v)
{
    return parse_number(w, &v.count);
}

// Words a value takes on its line: an array one for each element.
template <typename T>
constexpr size_t kWidth = 1;
template <typename T, size_t N>
constexpr size_t kWidth<T[N]> = N;

template <typename T>
void append_words(std::string& line, const T& v)
{
    line += (line.empty() ? "" : " ") + word_of(v);
}
template <typename T, size_t N>
void append_words(std::string& line, const T (&v)[N])
{
    for (const T& e : v) {
        append_words(line, e);
    }
}

template <typename T>
bool parse_words(const std::string_view*& w, T& v)
{
    return parse_word(*w++, v);
}
template <typename T, size_t N>
bool parse_words(const std::string_view*& w, T (&v)[N])
{
    bool good = true;
    for (T& e : v) {
        good = good && parse_word(*w++, e);
    }
    return good;
}

// ---- The writer ----

// Lines into a string, or straight into a file: a failing disk's map can
// run to many megabytes, which a small box need not hold twice.
struct line_writer {
    static constexpr bool kReads = false;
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
    void put(const char* key, const std::string& value) { raw(key + (' ' + value) + '\n'); }

    // The first line, and the last.
    bool version(const char* key, int version)
    {
        put(key, number(version));
        return true;
    }
    void last(const char* key) { raw(key + std::string("\n")); }

    // One line of the values given; `bad` is the reader's.
    template <typename... F>
    void line(const char* key, const char*, const F&... fields)
    {
        std::string l;
        (append_words(l, fields), ...);
        put(key, l);
    }
    template <typename F>
    void operator()(const char* key, const F& field) { line(key, nullptr, field); }
    template <typename F1, typename F2, typename... F>
    void operator()(const char* key, const F1& a, const F2& b, const F&... rest) { line(key, nullptr, a, b, rest...); }
    void operator()(const char* key, const std::string& v) { put(key, quoted(v)); }
    void operator()(const char* key, const std::vector<uint64_t>& numbers);
    void operator()(const char* key, const health_reading& h);

    // A line that is there only where the record has what it holds. A
    // single value is written, and read, as its own line is.
    template <typename P, typename... F>
    bool opt(const char* key, const P& present, const char* bad, const F&... fields)
    {
        bool there = is_there(present);
        if (there) {
            if constexpr (sizeof...(F) == 1) {
                (*this)(key, fields...);
            } else {
                line(key, bad, fields...);
            }
        }
        return there;
    }
    // "KEY 1" where the flag is set.
    void flag(const char* key, bool on)
    {
        if (on) {
            put(key, "1");
        }
    }
    // N lines of KEY "TEXT", the first N of text's lines, each cut to kMaxString.
    void lines(const char* key, const std::string& text, size_t n);
    void count(const char* key, size_t n, size_t, size_t) { (*this)(key, n); }

    bool ok() const { return true; }
    void check(bool, const char*) {}
    void valid(bool) {}
    size_t left() const { return SIZE_MAX; }
    // The value an optional part holds, or a blank one where it holds none
    // (and nothing of it is written).
    template <typename T>
    const T& made(const std::optional<T>& o)
    {
        static const T kNone{};
        return o ? *o : kNone;
    }
    const plot_data& made(const plot_box& p);

private:
    static bool is_there(bool b) { return b; }
    template <typename T>
    static bool is_there(const std::optional<T>& o) { return o.has_value(); }
};

// ---- The reader ----

struct line_reader {
    static constexpr bool kReads = true;
    std::string_view text;
    size_t pos = 0;
    int lineNo = 0;
    std::string why;  // the first failure; empty while all is well
    const char* lastKey = "";

    bool ok() const { return why.empty(); }
    void fail(const std::string& w)
    {
        if (why.empty()) {
            why = "line " + std::to_string(lineNo) + ": " + w;
        }
    }
    // Whether the next line is KEY's.
    bool at(const char* key) const;
    // The next line, which must be KEY followed by a blank and the rest.
    bool next(const char* key, std::string_view* rest);
    // The next line's words after KEY, exactly n of them.
    bool words(const char* key, std::string_view* out, size_t n);

    bool version(const char* key, int version);
    void last(const char* key);

    template <typename... F>
    void line(const char* key, const char* bad, F&&... fields)
    {
        constexpr size_t n = (kWidth<std::remove_cvref_t<F>> + ...);
        std::string_view w[n];
        if (!words(key, w, n)) {
            return;
        }
        const std::string_view* at = w;
        bool good = true;
        ((good = good && parse_words(at, fields)), ...);
        if (!good) {
            fail(bad != nullptr ? std::string(bad) : std::string("bad value for '") + key + "'");
        }
    }
    template <typename F>
    void operator()(const char* key, F&& field) { line(key, nullptr, field); }
    template <typename F1, typename F2, typename... F>
    void operator()(const char* key, F1&& a, F2&& b, F&&... rest) { line(key, nullptr, a, b, rest...); }
    void operator()(const char* key, std::string& v);
    void operator()(const char* key, std::vector<uint64_t>& numbers);
    void operator()(const char* key, health_reading& h);

    // A line read where the next one is KEY's: the flag or optional of
    // `present` tells whether it was, and an optional made for it is dropped
    // where it was not.
    template <typename P, typename... F>
    bool opt(const char* key, P&& present, const char* bad, F&&... fields)
    {
        bool there = at(key);
        if (there) {
            if constexpr (sizeof...(F) == 1) {
                (*this)(key, fields...);
            } else {
                line(key, bad, fields...);
            }
        }
        mark(std::forward<P>(present), there);
        return there;
    }
    void flag(const char* key, bool& on);
    void lines(const char* key, std::string& text, size_t n);
    // A count of lines to follow: at most max, and no more than the text left
    // could hold at minLine bytes each, so a forged count allocates nothing.
    void count(const char* key, size_t& n, size_t max, size_t minLine);

    void check(bool good, const char* bad)
    {
        if (ok() && !good) {
            fail(bad);
        }
    }
    // As check, telling the line's value bad.
    void valid(bool good)
    {
        if (ok() && !good) {
            fail(std::string("bad value for '") + lastKey + "'");
        }
    }
    size_t left() const { return text.size() - pos; }
    template <typename T>
    T& made(std::optional<T>& o)
    {
        return o.emplace();
    }
    plot_data& made(plot_box& p) { return p.make(); }

private:
    static void mark(bool&&, bool) {}
    static void mark(bool& flag, bool there) { flag = flag || there; }
    template <typename T>
    static void mark(std::optional<T>& o, bool there)
    {
        if (!there) {
            o.reset();
        }
    }
};
