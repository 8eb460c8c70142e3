// SPDX-License-Identifier: MIT
#include "scan/json.h"

#include <charconv>

#include "sys/text.h"

// Parses one JSON text into a tree of json_value and looks members up in it. json_parse starts a
// reader over the text; value() picks a parser by the next character, and arrays and objects call
// back into value() one level deeper. The parsers share the cursor pos and the first failure in
// why, and a false return unwinds them all. In an object keys[i] names items[i], so member() scans
// in order and finds the first of two equal names.
const json_value* json_value::member(std::string_view key) const
{
    if (kind != type::object) {
        return nullptr;
    }
    for (size_t i = 0; i < keys.size(); i++) {
        if (keys[i] == key) {
            return &items[i];
        }
    }
    return nullptr;
}

// An empty path gives this value itself. Once a name is missing, null is carried through the rest
// of the path, so callers need not test each level.
const json_value* json_value::at(std::initializer_list<std::string_view> path) const
{
    const json_value* v = this;
    for (std::string_view key : path) {
        v = v == nullptr ? nullptr : v->member(key);
    }
    return v;
}

namespace {

struct reader {
    std::string_view t;
    size_t pos = 0;
    std::string why;  // the first failure

    bool fail(const char* what)
    {
        // Callers may fail again while unwinding; only the innermost reason, with its offset, is
        // kept.
        if (why.empty()) {
            why = std::string(what) + " at byte " + std::to_string(pos);
        }
        return false;
    }
    void blanks()
    {
        while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t' || t[pos] == '\n' || t[pos] == '\r')) {
            pos++;
        }
    }
    bool word(std::string_view w)
    {
        // Only the word's own length is compared: in "truex" the word passes, and the x is refused
        // by whoever reads on.
        if (t.substr(pos, w.size()) != w) {
            return fail("unknown word");
        }
        pos += w.size();
        return true;
    }
    bool value(json_value* v, int depth);
    bool string(std::string* s);
    bool number(json_value* v);
    bool hex4(uint32_t* u);
    bool escape(std::string* s);
    template <typename F>
    bool list(char close, F item);
    bool array(json_value* v, int depth);
    bool object(json_value* v, int depth);
};

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

// Expects a code point up to 0x10ffff that is no surrogate, which escape() ensures. 0x20ac, for
// one, becomes the three bytes e2 82 ac.
void put_utf8(std::string* s, uint32_t cp)
{
    if (cp < 0x80) {
        *s += (char)cp;
    } else if (cp < 0x800) {
        *s += (char)(0xc0 | (cp >> 6));
        *s += (char)(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *s += (char)(0xe0 | (cp >> 12));
        *s += (char)(0x80 | ((cp >> 6) & 0x3f));
        *s += (char)(0x80 | (cp & 0x3f));
    } else {
        *s += (char)(0xf0 | (cp >> 18));
        *s += (char)(0x80 | ((cp >> 12) & 0x3f));
        *s += (char)(0x80 | ((cp >> 6) & 0x3f));
        *s += (char)(0x80 | (cp & 0x3f));
    }
}

bool reader::hex4(uint32_t* u)
{
    *u = 0;
    // pos moves digit by digit, so a failure names the offending character's offset.
    for (int i = 0; i < 4; i++, pos++) {
        char c = pos < t.size() ? t[pos] : '\0';
        int d = digit(c) ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) {
            return fail("bad \\u escape");
        }
        *u = *u * 16 + (uint32_t)d;
    }
    return true;
}

// After the backslash. A surrogate must come paired, as UTF-16 has it.
bool reader::escape(std::string* s)
{
    static const char kFrom[] = "\"\\/bfnrt";
    static const char kTo[] = "\"\\/\b\f\n\r\t";
    char c = pos < t.size() ? t[pos] : '\0';
    for (int i = 0; kFrom[i] != '\0'; i++) {
        if (c == kFrom[i]) {
            *s += kTo[i];
            pos++;
            return true;
        }
    }
    if (c != 'u') {
        return fail("bad escape");
    }
    pos++;
    uint32_t cp = 0;
    if (!hex4(&cp)) {
        return false;
    }
    if (cp >= 0xdc00 && cp <= 0xdfff) {
        return fail("lone surrogate");
    }
    if (cp >= 0xd800 && cp <= 0xdbff) {
        uint32_t low = 0;
        if (t.substr(pos, 2) != "\\u" || (pos += 2, !hex4(&low)) || low < 0xdc00 || low > 0xdfff) {
            return fail("lone surrogate");
        }
        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    put_utf8(s, cp);
    return true;
}

bool reader::string(std::string* s)
{
    // Both callers have already seen the quote at pos.
    pos++;  // the opening quote
    for (;;) {
        if (pos >= t.size()) {
            return fail("string not ended");
        }
        unsigned char c = (unsigned char)t[pos];
        if (c == '"') {
            pos++;
            return true;
        }
        if (c < 0x20) {
            return fail("control character in string");
        }
        if (c == '\\') {
            pos++;
            if (!escape(s)) {
                return false;
            }
            continue;
        }
        uint32_t cp = 0;
        // A UTF-8 sequence has at most four bytes, so no more are copied for the check; near the
        // end of the text there may be fewer.
        std::string rest(t.substr(pos, 4));
        size_t n = utf8_sequence(rest, 0, &cp);
        if (n == 0) {
            return fail("not UTF-8");
        }
        s->append(t.substr(pos, n));
        pos += n;
    }
}

bool reader::number(json_value* v)
{
    size_t start = pos;
    bool whole = true;
    if (pos < t.size() && t[pos] == '-') {
        pos++;
    }
    // A leading zero ends the integer part: of "01" only the 0 is taken, and the 1 left over makes
    // the caller refuse the text.
    if (pos < t.size() && t[pos] == '0') {
        pos++;
    } else if (pos < t.size() && digit(t[pos])) {
        while (pos < t.size() && digit(t[pos])) {
            pos++;
        }
    } else {
        return fail("bad number");
    }
    if (pos < t.size() && t[pos] == '.') {
        whole = false;
        if (++pos >= t.size() || !digit(t[pos])) {
            return fail("bad number");
        }
        while (pos < t.size() && digit(t[pos])) {
            pos++;
        }
    }
    if (pos < t.size() && (t[pos] == 'e' || t[pos] == 'E')) {
        whole = false;
        pos++;
        if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
            pos++;
        }
        if (pos >= t.size() || !digit(t[pos])) {
            return fail("bad number");
        }
        while (pos < t.size() && digit(t[pos])) {
            pos++;
        }
    }
    v->kind = json_value::type::number;
    // Too large for 64 bits, or not whole: a number, but no integer.
    std::from_chars_result r = std::from_chars(t.data() + start, t.data() + pos, v->integer);
    // integer means something only when integral is set: 1.5 leaves 1 in it, as conversion stops
    // at the point, and 9223372036854775808 leaves 0.
    v->integral = whole && r.ec == std::errc() && r.ptr == t.data() + pos;
    return true;
}

// After the opening bracket: items separated by commas up to CLOSE.
template <typename F>
bool reader::list(char close, F item)
{
    pos++;
    blanks();
    if (pos < t.size() && t[pos] == close) {
        pos++;
        return true;
    }
    for (;;) {
        // A comma always leads back here, so a trailing one, as in [1,], fails in item(), which
        // finds the bracket where a value must start.
        if (!item()) {
            return false;
        }
        blanks();
        char c = pos < t.size() ? t[pos++] : '\0';
        if (c == close) {
            return true;
        }
        if (c != ',') {
            return fail(close == ']' ? "expected ',' or ']'" : "expected ',' or '}'");
        }
    }
}

bool reader::array(json_value* v, int depth)
{
    v->kind = json_value::type::array;
    return list(']', [&] {
        v->items.emplace_back();
        // The reference stays good through the recursion, since deeper values grow only their own
        // vectors, not this one.
        return value(&v->items.back(), depth + 1);
    });
}

bool reader::object(json_value* v, int depth)
{
    v->kind = json_value::type::object;
    return list('}', [&] {
        blanks();
        if (pos >= t.size() || t[pos] != '"') {
            return fail("expected a member name");
        }
        // The name goes in before its value, so a failure between them leaves keys longer than
        // items; json_parse drops the whole tree then.
        v->keys.emplace_back();
        if (!string(&v->keys.back())) {
            return false;
        }
        blanks();
        if (pos >= t.size() || t[pos++] != ':') {
            return fail("expected ':'");
        }
        v->items.emplace_back();
        return value(&v->items.back(), depth + 1);
    });
}

bool reader::value(json_value* v, int depth)
{
    // Bounds the recursion, and so the stack, whatever the text holds. The outermost value has
    // depth 0; scalars count too, so a number inside 33 arrays is refused.
    if (depth > kJsonMaxDepth) {
        return fail("nested too deep");
    }
    blanks();
    char c = pos < t.size() ? t[pos] : '\0';
    switch (c) {
    case '{': return object(v, depth);
    case '[': return array(v, depth);
    case '"':
        v->kind = json_value::type::string;
        return string(&v->text);
    case 't':
        v->kind = json_value::type::boolean;
        v->boolean = true;
        return word("true");
    case 'f':
        v->kind = json_value::type::boolean;
        return word("false");
    // kind is already null, as each value arrives here freshly made.
    case 'n': return word("null");
    default: return c == '-' || digit(c) ? number(v) : fail(pos >= t.size() ? "no value" : "unexpected character");
    }
}

} // namespace

// On failure out is reset to a null value, so no half-read tree gets out; why is written only
// then.
bool json_parse(std::string_view text, json_value* out, std::string* why)
{
    *out = json_value{};
    reader r;
    r.t = text;
    if (r.value(out, 0)) {
        r.blanks();
        if (r.pos == text.size()) {
            return true;
        }
        r.fail("text after the value");
    }
    *why = r.why;
    *out = json_value{};
    return false;
}
