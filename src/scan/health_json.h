// SPDX-License-Identifier: MIT
// smartctl's JSON answer read with nlohmann-json, strictly and with no trust
// in the text: one document, whole, nested at most 32 deep, the first of two
// members of one name kept; a refusal tells why and at which byte.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// Built without exceptions: where the library would throw it ends the
// process instead, so every value is asked its kind before it is read.
#ifndef JSON_NOEXCEPTION
#define JSON_NOEXCEPTION 1
#endif
#include <nlohmann/json.hpp>

// The document in text, whole: false with the reason and byte offset in *why
// for anything that is not one JSON value, blanks around it allowed.
bool json_read(std::string_view text, nlohmann::json* doc, std::string* why);

// The member named key of an object, or null where v is none or has none.
const nlohmann::json* json_member(const nlohmann::json* v, const char* key);
// The path of member names from v, or null where it breaks off.
const nlohmann::json* json_at(const nlohmann::json* v, std::initializer_list<const char*> path);
