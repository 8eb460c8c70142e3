// SPDX-License-Identifier: MIT
// Reading a disk past the page cache: a failed area is read again from the
// disk itself, sector by sector, not from what the cache made of it.
#pragma once

#include <cstdint>

// A second descriptor on the file or device open on fd, read-only, with
// O_DIRECT where direct is true: the same one, whatever its name leads to by
// now. Its descriptor, or -errno.
int reopen_disk(int fd, bool direct);

// The smallest read the disk open on fd takes without the page cache: its
// logical sector size for a block device, 512 for a file.
unsigned logical_sector_size(int fd);

// Bytes read at offset, or -errno; buf aligned for direct reads.
int read_disk_at(int fd, void* buf, int count, int64_t offset);
