// SPDX-License-Identifier: MIT
// Byte units: every "MiBytes" and "GiBytes" figure is bytes times 2^-20 or 2^-30.
#pragma once

#include <cstdint>

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1073741824;
