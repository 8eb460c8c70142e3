// SPDX-License-Identifier: MIT
// Text of every layer: formatted, split into lines, and shown safely.
//
// Names from outside (disk paths, file names found in a folder, host names)
// as text for a person: a name may hold any byte, and a terminal acts on
// control characters (ESC and CSI sequences set window titles, clear the
// screen), while a log or summary file reader takes a line feed for the end
// of a line.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The length of the valid UTF-8 sequence at s[i] and its code point, or 0 when
// the bytes there are not one (a stray continuation byte, an overlong form, a
// surrogate, past U+10FFFF, or cut short). Every text made for a reader that
// takes only UTF-8 (XML, the metrics' labels, JSON) is checked with it.
size_t utf8_sequence(const std::string& s, size_t i, uint32_t* cp);

// Calls f(at, n, cp) for each character of s in turn: the n bytes from at
// that encode code point cp, or (n == 0) one byte at at that is no UTF-8.
template <typename F>
void each_character(const std::string& s, F f)
{
    size_t i = 0;
    while (i < s.size()) {
        uint32_t cp = 0;
        size_t n = utf8_sequence(s, i, &cp);
        f(i, n, cp);
        i += n == 0 ? 1 : n;
    }
}

// The name as every message shows it: each byte of a control character (C0,
// DEL, and the C1 controls U+0080 to U+009F in their UTF-8 form) and each byte
// that is not part of valid UTF-8 as \xHH, a backslash as \\, everything else
// as it is. Nothing is lost (the bytes can be read back), one name is never
// shown like another, and a name without those bytes is shown unchanged.
std::string shown_name(const std::string& name);

// printf's text as a string, whatever its length.
std::string format_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat_text(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// The lines of text, each without its line feed: a last line without one is
// a line too, a line feed at the very end starts none, and an empty line
// between two line feeds is one. Views into text.
std::vector<std::string_view> lines_of(std::string_view text);
