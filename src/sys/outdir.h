// Folders a run writes its files into, checked before the run starts, so a
// mistyped folder ends the run at once rather than after a scan of days.
#pragma once

#include <string>

// Whether a new file can be made in dir, found by making one (hidden,
// ".vorsk-check.XXXXXX") and removing it again: that alone tells of read-only
// mounts, full inode tables and access rules as they apply to this process.
// False with *err set to the errno when it cannot.
bool writable_dir(const std::string& dir, int* err);
