// SPDX-License-Identifier: MIT
// Handing text to another program: started without a shell, fed on its
// standard input, waited for.
#pragma once

#include <string>
#include <vector>

// The NULL-terminated pointer array execve and posix_spawn want; it points
// into args, which must outlive it.
std::vector<char*> argv_pointers(const std::vector<std::string>& args);

// Starts argv[0] through PATH without a shell, feeds input on its standard
// input and waits for it to end. True when it read the whole input and exited
// with status 0; otherwise false with the reason in *why.
bool pipe_to_program(const std::vector<std::string>& argv, const std::string& input, std::string* why);
