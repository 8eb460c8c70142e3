// SPDX-License-Identifier: MIT
// Which pages of a file or block device are in the page cache, so that the
// scan can give back only the pages it brought in itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The page size the cache works in.
int64_t cache_page_size();

// Fills RESIDENT[i] with 1 when page i of [OFFSET, OFFSET + LEN) of FD is in
// the page cache, else 0; OFFSET is a multiple of the page size, RESIDENT has
// room for LEN rounded up to pages. Nothing is read from the disk: cachestat
// asks the cache, or, on kernels without it, mincore over the range mapped
// without being touched; there every page of a device a file system is
// mounted from is told cached, since mincore misses that file system's
// metadata and a scan would drop it. 0 on success; the errno where neither can answer
// (mincore where the descriptor cannot be mapped: a FUSE file served with
// direct I/O, a character device) and nothing is known.
int cached_pages(int fd, int64_t offset, int64_t len, unsigned char* resident);
