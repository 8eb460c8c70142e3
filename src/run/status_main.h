// SPDX-License-Identifier: MIT
// `vorsk --status DIR`: the states of the scans kept in DIR, opening no disk.
#pragma once

#include <cstdio>
#include <ctime>

// Prints the states in dir as they stand at now, in the order of their file
// names; a state file that cannot be read is told on err and left out. 0, or
// 1 when dir cannot be read.
int status_main(const char* dir, bool json, time_t now, FILE* out, FILE* err);
