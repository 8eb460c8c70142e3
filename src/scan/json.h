// SPDX-License-Identifier: MIT
// A small, strict reader of JSON documents from another program (smartctl):
// the whole grammar, nothing beyond it, bounded in depth, and no trust in the
// text it is given. Numbers keep their integer value where they have one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct json_value {
    enum class type : uint8_t { null, boolean, number, string, array, object };
    type kind = type::null;
    bool boolean = false;
    bool integral = false;  // a number written as an integer that fits in int64_t
    int64_t integer = 0;
    std::string text;                // a string's characters, UTF-8
    std::vector<std::string> keys;   // an object's member names, in order
    std::vector<json_value> items;   // an array's elements, or an object's member values

    // The member named key of an object, or null where there is none.
    const json_value* member(std::string_view key) const;
    // The path of member names from here, or null where it breaks off.
    const json_value* at(std::initializer_list<std::string_view> path) const;
};

constexpr int kJsonMaxDepth = 32;

// The document in text, whole: false with the reason and byte offset in *why
// for anything that is not one JSON value, blanks around it allowed.
bool json_parse(std::string_view text, json_value* out, std::string* why);
