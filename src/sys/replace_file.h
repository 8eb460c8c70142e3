// SPDX-License-Identifier: MIT
// Replacing a file whole: readers see the old text or the new, never half,
// and a crash leaves the old one. And reading files and folders whole.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sys/safe_path.h"  // dir_name, which the callers name folders by

// Writes text to path through a hidden temporary file beside it
// (".NAME.XXXXXX", which no "*.prom" or "*.map" pattern takes), flushed to the
// disk and renamed into place. The folder is reached through trusted links
// only and the temporary name is made without following anything; a device,
// FIFO or socket at path is never replaced (EEXIST). The file gets 0666 &
// ~umask. 0, or the errno that stopped it (sys/errline.h); then no temporary
// file is left behind.
int replace_file(const std::string& path, const std::string& text);

// The same for a text too large to hold at once: write puts it on the stream
// piece by piece and says whether it could.
int replace_file_with(const std::string& path, const std::function<bool(FILE*)>& write);

// For a file written over time under a temporary name: flushes f to the disk
// and closes it. 0, or the errno of the first write or flush that failed; f
// is closed either way.
int close_synced(FILE* f);

// Renames a finished temporary file into place, in the same folder, and makes
// the rename itself durable; as replace_file, never over a device, FIFO or
// socket. 0, or the errno of the rename.
int rename_synced(const std::string& from, const std::string& to);

// Reads the regular file at path whole into *text, never waiting on a FIFO
// under its name. 0; EFBIG when it holds more than maxBytes; EINVAL with
// *why "not a regular file" for anything else at the name; or the errno of
// the call that failed.
int read_whole_file(const std::string& path, size_t maxBytes, std::string* text, std::string* why);

// The names in the folder dir ("." and ".." too), in the order the folder
// gives them; 0, or the errno of the call that failed.
int folder_names(const std::string& dir, std::vector<std::string>* names);
