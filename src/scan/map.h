// SPDX-License-Identifier: MIT
// The bad-area map of a scan: which bytes a read returned, which a failed
// read asked for and which were never asked for, in absolute byte offsets,
// with ddrescue's block statuses so the report can write it as a mapfile.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// ddrescue's block statuses that a single read pass can give.
constexpr char kMapRescued = '+';  // a read returned these bytes
constexpr char kMapFailed = '*';   // a failed read asked for these bytes (failed, not trimmed)
constexpr char kMapUntried = '?';  // never asked for
// And those the exact pass gives (scan/trim.h).
constexpr char kMapBadSector = '-';   // a single-sector read of it failed
constexpr char kMapNonScraped = '/';  // between two bad sectors, not yet read sector by sector

// The statuses a map block can be painted with, in the order of their codes.
constexpr char kMapPainted[] = {kMapRescued, kMapFailed, kMapBadSector, kMapNonScraped};
constexpr int kMapStatusBits = 2;

struct map_block {
    uint64_t pos = 0;
    uint64_t size = 0;
    char status = kMapUntried;
    bool operator==(const map_block&) const = default;
};

// Rescued and failed blocks in increasing order, packed: a failing disk can
// leave an unreadable area in every step of a long scan, and a map of
// 100,000 of them must still fit a small box. Each finished block takes a
// few bytes (its distance from the one before, and its size and status as
// one variable-length number) in chunks of fixed size, so the list never
// needs twice its size to grow; the last block stays open for merging.
struct block_list {
    static constexpr size_t kChunk = 65536;
    std::vector<std::vector<uint8_t>> chunks;
    uint64_t packedEnd = 0;   // where the last packed block ends
    size_t packedCount = 0;
    map_block last;
    bool hasLast = false;

    bool empty() const { return !hasLast; }
    size_t size() const { return packedCount + (hasLast ? 1 : 0); }
    map_block& back() { return last; }
    const map_block& back() const { return last; }
    void push_back(const map_block& b);  // b starts at or after the end of back(); a status of kMapPainted
    void clear() { *this = block_list{}; }
    std::vector<map_block> all() const;
    bool operator==(const block_list& o) const { return all() == o.all(); }

    // Calls f with each block in order.
    template <typename F>
    void for_each(F f) const
    {
        size_t chunk = 0;
        size_t at = 0;
        auto next_number = [&]() {
            uint64_t v = 0;
            for (int shift = 0;; shift += 7) {
                if (at == chunks[chunk].size()) {
                    chunk++;
                    at = 0;
                }
                uint8_t byte = chunks[chunk][at++];
                v |= (uint64_t)(byte & 0x7f) << shift;
                if ((byte & 0x80) == 0) {
                    return v;
                }
            }
        };
        uint64_t end = 0;
        for (size_t n = 0; n < packedCount; n++) {
            map_block b;
            b.pos = end + next_number();
            uint64_t sizeAndStatus = next_number();
            b.size = sizeAndStatus >> kMapStatusBits;
            b.status = kMapPainted[sizeAndStatus & ((1u << kMapStatusBits) - 1)];
            end = b.pos + b.size;
            f(b);
        }
        if (hasLast) {
            f(last);
        }
    }
};

// What one scan did, gathered read by read; small whatever the disk's size,
// since neighbouring blocks of one status are merged as they come.
struct map_builder {
    uint64_t areaEnd = 0;            // the scan's end offset
    uint64_t limit = UINT64_MAX;     // the device's end, where known
    uint64_t reach = 0;              // past the furthest byte a read asked for or returned
    uint64_t stoppedAt = 0;          // past the last read's bytes: where the scan stopped
    block_list painted;              // rescued and failed blocks, in order
};

// A scan of [areaBegin, areaEnd) begins on a device of deviceSize bytes
// (UINT64_MAX when unknown).
void map_begin(map_builder* b, uint64_t areaBegin, uint64_t areaEnd, uint64_t deviceSize);

// One read request that began at offset and asked for `asked` bytes came back
// with `returned`: a byte count, 0 at the end of the device, negative on failure.
void map_read(map_builder* b, uint64_t offset, int asked, int returned);

// The whole map: contiguous blocks from 0 to the end of the scanned area (the
// scan's end offset, or where reading stopped past it, never past the
// device's end), neighbours of one status merged.
std::vector<map_block> map_blocks(const map_builder& b);

// Where the scan stopped, within the map.
uint64_t map_stopped_at(const map_builder& b);

// The exact pass's finding about [b.pos, b.pos + b.size): bytes already
// marked keep their mark, an untried block leaves its bytes untried.
void map_paint(map_builder* b, const map_block& block);

// The area [b.pos, b.pos + b.size) could not be read because the device
// ended before it: it is failed, device's end or not.
void map_lost(map_builder* b, const map_block& block);

// Calls f with each block of the whole map, as map_blocks lists them, without
// holding them all at once.
void map_each_block(const map_builder& b, const std::function<void(const map_block&)>& f);

