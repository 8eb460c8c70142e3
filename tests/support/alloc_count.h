// SPDX-License-Identifier: MIT
// Counts every allocation through operator new in the test program that
// links alloc_count.cc, so a test can tell that a stretch of code took
// nothing from the heap, not even what it gave back before returning.
#pragma once

// Allocations so far in this process.
long allocations_so_far();
