// SPDX-License-Identifier: MIT
// `vorsk --list-disks`: the whole disks of this machine that a scrub of every
// disk would read, and the block devices it leaves out, each with why.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sys/block_disks.h"

// Why a scrub of every disk leaves the device out, in words; "" for a disk it reads.
std::string left_out_why(const block_device_facts& d);

// The list as --list-disks prints it: one disk to scrub a line, its name
// (the by-id one where udev made one), size in bytes and model; then each
// device left out on a line that begins with "#", so that a script takes the
// first word of every other line.
std::string disk_list_text(const std::vector<block_device_facts>& devices);

// Prints the list of the devices under root ("/" on a running system); 0.
int list_disks_main(const std::string& root, FILE* out);
