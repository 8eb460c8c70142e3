// SPDX-License-Identifier: MIT
#include "scan/map.h"

#include <algorithm>
#include <iterator>

void block_list::push_back(const map_block& b)
{
    if (hasLast) {
        uint64_t code = (uint64_t)(std::find(std::begin(kMapPainted), std::end(kMapPainted), last.status) - kMapPainted);
        uint64_t numbers[2] = {last.pos - packedEnd, last.size << kMapStatusBits | code};
        for (uint64_t v : numbers) {
            do {
                if (chunks.empty() || chunks.back().size() == kChunk) {
                    chunks.emplace_back();
                    chunks.back().reserve(kChunk);
                }
                uint8_t byte = v & 0x7f;
                v >>= 7;
                chunks.back().push_back(byte | (v != 0 ? 0x80 : 0));
            } while (v != 0);
        }
        packedEnd = last.pos + last.size;
        packedCount++;
    }
    last = b;
    hasLast = true;
}

std::vector<map_block> block_list::all() const
{
    std::vector<map_block> out;
    for_each([&](const map_block& b) { out.push_back(b); });
    return out;
}

namespace {

// Appends a block, merging it into the last one when they touch and agree.
template <typename List>
void push_block(List& blocks, uint64_t pos, uint64_t size, char status)
{
    if (size == 0) {
        return;
    }
    if (!blocks.empty()) {
        map_block& last = blocks.back();
        if (last.status == status && last.pos + last.size == pos) {
            last.size += size;
            return;
        }
    }
    blocks.push_back({pos, size, status});
}

// Marks [pos, pos + size) with status. A scan asks for every byte once and in
// increasing order, so only bytes past those already marked are taken.
void paint(block_list& painted, uint64_t pos, uint64_t size, char status)
{
    uint64_t end = pos + size;
    if (!painted.empty()) {
        pos = std::max(pos, painted.back().pos + painted.back().size);
    }
    if (pos < end) {
        push_block(painted, pos, end - pos, status);
    }
}

uint64_t map_end(const map_builder& b)
{
    return std::min(std::max(b.areaEnd, b.reach), b.limit);
}

} // namespace

void map_begin(map_builder* b, uint64_t areaBegin, uint64_t areaEnd, uint64_t deviceSize)
{
    *b = map_builder{};
    b->areaEnd = areaEnd;
    b->limit = deviceSize;
    b->stoppedAt = areaBegin;
}

void map_read(map_builder* b, uint64_t offset, int asked, int returned)
{
    if (returned == 0) {
        // The end of the device: nothing lies past it, whatever the scan was told.
        b->limit = std::min(b->limit, offset);
        b->stoppedAt = offset;
        return;
    }
    // A short read's missing tail is asked for again by the next read, so
    // only a failed read stands for its whole request.
    uint64_t size = returned > 0 ? (uint64_t)returned : (uint64_t)std::max(asked, 0);
    paint(b->painted, offset, size, returned > 0 ? kMapRescued : kMapFailed);
    b->reach = std::max(b->reach, offset + size);
    b->stoppedAt = offset + size;
}

void map_paint(map_builder* b, const map_block& block)
{
    if (block.status == kMapUntried || block.size == 0) {
        return;
    }
    paint(b->painted, block.pos, block.size, block.status);
    b->reach = std::max(b->reach, block.pos + block.size);
    b->stoppedAt = std::max(b->stoppedAt, block.pos + block.size);
}

void map_lost(map_builder* b, const map_block& block)
{
    b->limit = std::max(b->limit, block.pos + block.size);
    map_paint(b, block);
}

void map_each_block(const map_builder& b, const std::function<void(const map_block&)>& f)
{
    uint64_t end = map_end(b);
    // Neighbours of one status merged before they are told: one block behind.
    map_block pending;
    bool havePending = false;
    auto emit = [&](uint64_t pos, uint64_t size, char status) {
        if (size == 0) {
            return;
        }
        if (havePending && pending.status == status && pending.pos + pending.size == pos) {
            pending.size += size;
            return;
        }
        if (havePending) {
            f(pending);
        }
        pending = {pos, size, status};
        havePending = true;
    };
    uint64_t cursor = 0;
    bool past = false;
    b.painted.for_each([&](const map_block& p) {
        if (past || p.pos >= end) {
            past = true;
            return;
        }
        emit(cursor, p.pos - cursor, kMapUntried);
        uint64_t pEnd = std::min(p.pos + p.size, end);
        emit(p.pos, pEnd - p.pos, p.status);
        cursor = pEnd;
    });
    if (cursor < end) {
        emit(cursor, end - cursor, kMapUntried);
    }
    if (havePending) {
        f(pending);
    }
}

std::vector<map_block> map_blocks(const map_builder& b)
{
    std::vector<map_block> out;
    map_each_block(b, [&](const map_block& m) { out.push_back(m); });
    return out;
}

uint64_t map_stopped_at(const map_builder& b)
{
    return std::min(b.stoppedAt, map_end(b));
}

