// SPDX-License-Identifier: MIT
// The options the command line knows, each with what it sets, apart from
// the reading of the words (cmdline.cc): a new option is a row of the table
// and a line of the usage text, both in cmdline_options.cc.
#pragma once

#include <span>
#include <string>

#include "run/cmdline.h"

using option_fn = void (*)(command_line& c, const char* value);

struct option_row {
    const char* name;
    bool takesValue;
    option_fn apply;
};

// Every option but --help and --version, which end the reading wherever they stand.
std::span<const option_row> option_table();

// A value that cannot run: the reading ends before anything is opened, with
// LINE for standard error.
void refuse_value(command_line& c, const std::string& line);
