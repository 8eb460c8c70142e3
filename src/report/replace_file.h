// Replacing a file whole: readers see the old text or the new, never half.
#pragma once

#include <string>

// Writes text to path through a hidden temporary file beside it
// (".NAME.XXXXXX", which no "*.prom" or "*.map" pattern takes), flushed to the
// disk and renamed into place, so a crash leaves the previous file. The file
// gets 0666 & ~umask. False with errno set when it could not; then no
// temporary file is left behind.
bool replace_file(const std::string& path, const std::string& text);
