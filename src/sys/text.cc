// SPDX-License-Identifier: MIT
#include "sys/text.h"

#include <algorithm>
#include <cstdio>

size_t utf8_sequence(const std::string& s, size_t i, uint32_t* cp)
{
    unsigned char c = (unsigned char)s[i];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        return 0;
    }
    // The second byte's range is what rules out overlong forms, surrogates
    // and code points past U+10FFFF.
    unsigned char c1 = (unsigned char)s[i + 1];
    unsigned char lo = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
    if (c1 < lo || c1 > hi) {
        return 0;
    }
    uint32_t v = c & (0x7f >> n);
    for (size_t k = 1; k < n; k++) {
        unsigned char ck = (unsigned char)s[i + k];
        if ((ck & 0xc0) != 0x80) {
            return 0;
        }
        v = (v << 6) | (ck & 0x3f);
    }
    *cp = v;
    return n;
}

std::string shown_name(const std::string& name)
{
    std::string out;
    out.reserve(name.size());
    each_character(name, [&](size_t at, size_t n, uint32_t cp) {
        bool control = n != 0 && (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f));
        if (n != 0 && !control) {
            if (cp == '\\') {
                out += '\\';  // so that a "\x1b" in a name is never taken for an escaped byte
            }
            out.append(name, at, n);
            return;
        }
        for (size_t k = 0; k < (n == 0 ? 1 : n); k++) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", (unsigned char)name[at + k]);
            out += buf;
        }
    });
    return out;
}

std::string format_text(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat_text(fmt, ap);
    va_end(ap);
    return text;
}

std::string vformat_text(const char* fmt, va_list ap)
{
    // Most texts are a line: one pass into the stack, a second only for a longer one.
    char buf[256];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    std::string text;
    if (n >= 0 && (size_t)n < sizeof buf) {
        text.assign(buf, (size_t)n);
    } else if (n >= 0) {
        text.resize((size_t)n);
        vsnprintf(text.data(), (size_t)n + 1, fmt, again);
    }
    va_end(again);
    return text;
}

std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}
