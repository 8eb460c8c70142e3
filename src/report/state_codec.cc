// SPDX-License-Identifier: MIT
#include "report/state_codec.h"

#include <cstdio>
#include <cstring>

namespace {

int hex_digit(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

} // namespace

std::string quoted(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += (char)c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

bool line_reader::next(const char* key, std::string_view* rest)
{
    if (!ok()) {
        return false;
    }
    lineNo++;
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
        fail(pos == text.size() ? std::string("cut short before '") + key + "'" : "cut short in its last line");
        return false;
    }
    std::string_view l = text.substr(pos, nl - pos);
    pos = nl + 1;
    size_t k = strlen(key);
    if (l.size() <= k || l.compare(0, k, key) != 0 || l[k] != ' ') {
        fail(std::string("expected '") + key + "'");
        return false;
    }
    *rest = l.substr(k + 1);
    return true;
}

bool line_reader::words(const char* key, std::string_view* out, size_t n)
{
    std::string_view rest;
    if (!next(key, &rest)) {
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        size_t sp = rest.find(' ');
        out[i] = rest.substr(0, sp);
        if (out[i].empty() || (sp == std::string_view::npos) != (i + 1 == n)) {
            fail(std::string("'") + key + "' wants " + std::to_string(n) + " values");
            return false;
        }
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    return true;
}




bool unquote(std::string_view q, std::string* out)
{
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') {
        return false;
    }
    out->clear();
    for (size_t i = 1; i + 1 < q.size(); i++) {
        unsigned char c = (unsigned char)q[i];
        if (c == '"' || c < 0x20 || c == 0x7f) {
            return false;
        }
        if (c == '\\') {
            if (i + 2 >= q.size()) {
                return false;
            }
            char e = q[++i];
            if (e == '\\' || e == '"') {
                c = (unsigned char)e;
            } else if (e == 'n') {
                c = '\n';
            } else if (e == 't') {
                c = '\t';
            } else if (e == 'x' && i + 3 < q.size() && hex_digit(q[i + 1]) >= 0 && hex_digit(q[i + 2]) >= 0) {
                c = (unsigned char)(hex_digit(q[i + 1]) * 16 + hex_digit(q[i + 2]));
                i += 2;
            } else {
                return false;
            }
        }
        if (out->size() >= kMaxString) {
            return false;
        }
        *out += (char)c;
    }
    return true;
}

void line_reader::operator()(const char* key, std::string& v)
{
    std::string_view rest;
    if (next(key, &rest) && !unquote(rest, &v)) {
        fail(std::string("bad text for '") + key + "'");
    }
}


void line_reader::operator()(const char* key, scan_phase& v)
{
    std::string_view w;
    if (words(key, &w, 1)) {
        int i = word_index(kPhaseWords, w);
        i < 0 ? fail(std::string("bad value for '") + key + "'") : (void)(v = (scan_phase)i);
    }
}

void line_reader::operator()(const char* key, disk_kind& v)
{
    std::string_view w;
    if (words(key, &w, 1)) {
        int i = word_index(kKindWords, w);
        i < 0 ? fail(std::string("bad value for '") + key + "'") : (void)(v = (disk_kind)i);
    }
}
