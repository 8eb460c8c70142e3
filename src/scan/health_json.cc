// SPDX-License-Identifier: MIT
#include "scan/health_json.h"

#include <algorithm>
#include <charconv>
#include <deque>

using json = nlohmann::json;

namespace {

// A value may sit in this many arrays and objects, the document counted, and
// no more; smartctl's answers go four deep.
constexpr size_t kMaxDepth = 32;

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

// Whether the byte at i of a string's text is escaped: after an odd number
// of backslashes.
bool escaped(std::string_view t, size_t i)
{
    size_t n = 0;
    while (n < i && t[i - n - 1] == '\\') {
        n++;
    }
    return n % 2 == 1;
}

// The length of the number the parser reads at the start of s, or 0 where
// none starts there or it breaks off ("1.", "1e", "-").
size_t number_length(std::string_view s)
{
    size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
    auto digits = [&] {
        size_t from = i;
        while (i < s.size() && digit(s[i])) {
            i++;
        }
        return i > from;
    };
    if (i < s.size() && s[i] == '0') {
        i++;
    } else if (!digits()) {
        return 0;
    }
    if (i < s.size() && s[i] == '.' && (++i, !digits())) {
        return 0;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        i += i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-') ? 2 : 1;
        if (!digits()) {
            return 0;
        }
    }
    return i;
}

// Builds the document as the library's parser reads it, with two rules of our
// own: of two members of one name the first is kept, as smartctl's own readers
// do, and a value nested past kMaxDepth ends the reading.
struct builder final : nlohmann::json_sax<json> {
    json doc;
    std::vector<json*> open;   // the arrays and objects being filled, innermost last
    json* member = nullptr;    // where the open object's next value goes
    std::deque<json> dropped;  // values of names given before: read, then let go
    bool tooDeep = false;
    size_t byte = 0;           // at a failure: the bytes read, the offending one counted
    std::string token;         // and what of the text the parser last took up
    std::string what;          // and its account

    bool put(json v, bool container)
    {
        if (open.size() > kMaxDepth) {
            tooDeep = true;
            return false;
        }
        json* at = &doc;
        if (open.empty()) {
            doc = std::move(v);
        } else if (json::array_t* a = open.back()->get_ptr<json::array_t*>()) {
            a->push_back(std::move(v));
            at = &a->back();
        } else {
            *member = std::move(v);
            at = member;
        }
        if (container) {
            open.push_back(at);
        }
        return true;
    }
    bool null() override { return put(nullptr, false); }
    bool boolean(bool b) override { return put(b, false); }
    bool number_integer(number_integer_t n) override { return put(n, false); }
    bool number_unsigned(number_unsigned_t n) override { return put(n, false); }
    bool number_float(number_float_t n, const string_t&) override { return put(n, false); }
    bool string(string_t& s) override { return put(std::move(s), false); }
    bool binary(binary_t&) override { return false; }  // none in JSON text
    bool start_object(std::size_t) override { return put(json::object(), true); }
    bool start_array(std::size_t) override { return put(json::array(), true); }
    bool end_object() override { return end(); }
    bool end_array() override { return end(); }
    bool end()
    {
        open.pop_back();
        return true;
    }
    bool key(string_t& k) override
    {
        auto [it, fresh] = open.back()->get_ptr<json::object_t*>()->emplace(std::move(k), nullptr);
        member = fresh ? &it->second : &dropped.emplace_back();
        return true;
    }
    bool parse_error(std::size_t at, const std::string& last, const nlohmann::detail::exception& e) override
    {
        byte = at;
        token = last;
        what = e.what();
        return false;
    }
};

// Where the reading stopped for depth: just past the bracket, comma or colon
// before the first value nested too deep. Asked only of a text the parser
// read well up to there.
size_t too_deep_at(std::string_view t)
{
    std::string open;  // '[' or '{' for each level entered
    size_t after = 0;  // just past the last '[', ',' or ':' outside a string
    bool value = true;
    for (size_t i = 0; i < t.size(); i++) {
        char c = t[i];
        if (blank(c)) {
            continue;
        }
        if (value && c != ']' && open.size() > kMaxDepth) {
            return after;
        }
        value = c == '[' || c == ':' || (c == ',' && !open.empty() && open.back() == '[');
        after = c == '[' || c == ',' || c == ':' ? i + 1 : after;
        if (c == '[' || c == '{') {
            open += c;
        } else if ((c == ']' || c == '}') && !open.empty()) {
            open.pop_back();
        } else if (c == '"') {
            for (i++; i < t.size() && t[i] != '"'; i++) {
                i += t[i] == '\\' ? 1 : 0;
            }
        }
    }
    return t.size();
}

// The start of a bad word that ends at AT, past any true, false or null the
// parser took before it.
size_t word_start(std::string_view t, size_t at)
{
    size_t s = at;
    while (s > 0 && t[s - 1] >= 'a' && t[s - 1] <= 'z') {
        s--;
    }
    for (std::string_view w : {"true", "false", "null"}) {
        if (t.substr(s, w.size()) == w && s + w.size() <= at) {
            return s + w.size();
        }
    }
    return s;
}

// The start of the UTF-8 sequence that went wrong at AT.
size_t sequence_start(std::string_view t, size_t at)
{
    size_t s = at;
    while (s > 0 && s + 4 > at && ((unsigned char)t[s - 1] & 0xc0) == 0x80) {
        s--;
    }
    unsigned char lead = s > 0 ? (unsigned char)t[s - 1] : 0;
    size_t n = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
    return s > 0 && s - 1 + n > at ? s - 1 : at;
}

// Just past the last \uXXXX escape read by BYTE: where a surrogate's pair
// was wanted.
size_t after_escape(std::string_view t, size_t byte)
{
    for (size_t j = std::min(byte, t.size()); j >= 6 && j + 3 > byte; j--) {
        if (t[j - 6] == '\\' && t[j - 5] == 'u') {
            return j;
        }
    }
    return byte;
}

// The start of a string or number the parser could not take, which went
// wrong at AT: a string's last quote that is not escaped, or the number
// after those the parser read whole in the same run of number characters.
size_t bad_token_start(std::string_view t, size_t at, bool string)
{
    size_t s = std::min(at, t.size());
    auto number_char = [](char c) { return std::string_view("-+.eE0123456789").find(c) != std::string_view::npos; };
    while (s > 0 && (string ? t[s - 1] != '"' || escaped(t, s - 1) : number_char(t[s - 1]))) {
        s--;
    }
    if (string) {
        return s > 0 ? s - 1 : at;
    }
    while (s < at && t[s] != '-' && !digit(t[s])) {
        s++;  // the tail of a word: no number begins there
    }
    size_t n = 0;
    while (s < at && (n = number_length(t.substr(s))) > 0 && s + n <= at) {
        s += n;  // a whole number the parser read before the broken one
    }
    return s;
}

// The length of the well-formed token the parser did not want. Its text is
// kept only for strings and numbers; the others are known by their kind.
size_t token_size(const builder& b)
{
    auto says = [&](const char* s) { return b.what.find(s) != std::string::npos; };
    if (says("unexpected string literal") || says("unexpected number literal")) {
        return b.token.size();
    }
    return says("unexpected false literal") ? 5 : says("unexpected true literal") || says("unexpected null literal") ? 4 : 1;
}

std::string told(const char* reason, size_t at)
{
    return std::string(reason) + " at byte " + std::to_string(at);
}

// The library's account of a failure, in the words and at the byte offsets
// vorsk has always given: the reason goes to the log and the e-mail.
std::string failure(std::string_view t, const builder& b)
{
    auto says = [&](const char* s) { return b.what.find(s) != std::string::npos; };
    bool lexed = says("; last read: ");  // the text gave no token at all
    bool ended = says("unexpected end of input");
    size_t at = std::min(b.byte == 0 ? 0 : b.byte - 1, t.size());  // the byte it failed at
    size_t begun = at;  // where what it could not take began
    if (lexed) {
        begun = says("invalid literal") ? word_start(t, at) : bad_token_start(t, at, says("invalid string"));
    } else if (!ended) {
        begun = b.byte - std::min(b.byte, token_size(b));
    }
    // Where a comma, colon or closing bracket was wanted, vorsk has always
    // told of the byte after the one that was there instead.
    size_t after = begun + (begun < t.size() ? 1 : 0);
    if (says("; expected end of input")) {
        return told("text after the value", begun);
    }
    if (says("parsing object separator")) {
        return told("expected ':'", after);
    }
    if (says("parsing array")) {
        return told("expected ',' or ']'", after);
    }
    if (says("parsing object -")) {
        return told("expected ',' or '}'", after);
    }
    static const struct {
        const char* says;
        const char* reason;
    } kStrings[] = {
        {"invalid string: control character", "control character in string"},
        {"invalid string: missing closing quote", "string not ended"},
        {"invalid string: forbidden character after backslash", "bad escape"},
        {"invalid string: '\\u' must be followed", "bad \\u escape"},
    };
    for (const auto& k : kStrings) {
        if (says(k.says)) {
            return told(k.reason, at);
        }
    }
    if (says("invalid string: surrogate")) {
        return told("lone surrogate", after_escape(t, b.byte));
    }
    if (says("invalid string: ill-formed UTF-8")) {
        return told("not UTF-8", sequence_start(t, at));
    }
    if (says("parsing object key")) {
        return told("expected a member name", begun);  // a key is a string, whatever else stands there
    }
    if (says("invalid number")) {
        return told("bad number", at);
    }
    if (ended) {
        return told(at < t.size() ? "unexpected character" : "no value", at);
    }
    bool word = lexed && begun < t.size() && (t[begun] == 't' || t[begun] == 'f' || t[begun] == 'n');
    return told(word ? "unknown word" : "unexpected character", begun);
}


// The library refuses a number past what a double holds, where vorsk has
// always read it as a number that is no count. Each such number is handed to
// it as a zero of the same length with an exponent, "0e000", so every byte
// offset stays where it was and whatever follows ends it as before; a copy
// is made only when there is one.
std::string_view finite_numbers(std::string_view t, std::string* copy)
{
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] == '"') {
            for (i++; i < t.size() && t[i] != '"'; i++) {
                i += t[i] == '\\' ? 1 : 0;
            }
            continue;
        }
        size_t n = t[i] == '-' || digit(t[i]) ? number_length(t.substr(i)) : 0;
        double d = 0;
        if (n > 3 && std::from_chars(t.data() + i, t.data() + i + n, d).ec == std::errc::result_out_of_range) {
            if (copy->empty()) {
                *copy = t;
            }
            size_t sign = t[i] == '-' ? 1 : 0;  // kept, lest it join a number before it
            copy->replace(i, n, std::string(sign, '-') + "0e" + std::string(n - 2 - sign, '0'));
            t = *copy;
        }
        i += n > 0 ? n - 1 : 0;
    }
    return t;
}

} // namespace

bool json_read(std::string_view text, json* doc, std::string* why)
{
    // The library would skip a byte order mark and take a NUL for the end.
    if (!text.empty() && text[0] == '\xef') {
        *why = "unexpected character at byte 0";
        return false;
    }
    builder b;
    std::string copy;
    if (!json::sax_parse(finite_numbers(text, &copy), &b)) {
        *why = b.tooDeep ? "nested too deep at byte " + std::to_string(too_deep_at(text)) : failure(text, b);
        return false;
    }
    size_t nul = text.find('\0');
    if (nul != std::string_view::npos) {
        *why = "text after the value at byte " + std::to_string(nul);
        return false;
    }
    *doc = std::move(b.doc);
    return true;
}

const json* json_member(const json* v, const char* key)
{
    const json::object_t* o = v == nullptr ? nullptr : v->get_ptr<const json::object_t*>();
    if (o == nullptr) {
        return nullptr;
    }
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

const json* json_at(const json* v, std::initializer_list<const char*> path)
{
    for (const char* key : path) {
        v = json_member(v, key);
    }
    return v;
}

