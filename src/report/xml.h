// SPDX-License-Identifier: MIT
// The XML results file and its element texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "sys/text.h"  // utf8_sequence, which every reader-facing text checks with
#include "sys/world.h"

// s with "&", "<" and ">" as &amp; &lt; &gt;, so any name keeps the document
// well-formed; every other byte as it is.
std::string xml_escape_text(const std::string& s);

// The same for text from outside (disk and host names) that must never break
// the document: every control character, every byte that is not part of valid
// UTF-8 and the non-characters U+FFFE and U+FFFF become U+FFFD, which XML takes
// and a reader sees. Valid text without control characters comes out as
// xml_escape_text gives it.
std::string xml_safe_text(const std::string& s);

// The element texts of the record: "<tag>value</tag>".
std::string xml_encode_string(const char* tag, const char* s);
std::string xml_encode_string(const char* tag, const std::string& s);
std::string xml_encode_int(const char* tag, int value);
std::string xml_encode_int64(const char* tag, int64_t value);
std::string xml_encode_uint64(const char* tag, uint64_t value);
std::string xml_encode_double(const char* tag, double value);

// The results file of a run: written under a temporary name and put in place
// only when the run has finished, so the final name never holds half a document.
struct xml_results {
    FILE* fxml = nullptr;
    std::string xmlFilename;
    std::string xmlFilenameTmp;
    // Holds the document under its temporary name until it is renamed or
    // removed, so a second run with the same --xml does not remove it first.
    int holdFd = -1;
    output_port* files = nullptr;  // where it is made, renamed or removed
};

// Creates FILENAME.tmp holding the opening line; 0, or the errno that stopped it.
int xml_results_open(xml_results* x, output_port& files, const char* filename);

// Closes the document and renames it into place; a failed rename is logged.
// A document some write to which failed is logged and left under its
// temporary name, so it never replaces an earlier good one. False when the
// document did not reach its place.
bool xml_results_finish(xml_results* x, FILE* flog);

// A run that scanned no disk: the temporary document goes, and the previous
// run's results stay where they are.
void xml_results_abandon(xml_results* x);
