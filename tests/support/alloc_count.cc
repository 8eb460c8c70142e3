// SPDX-License-Identifier: MIT
#include "alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> gAllocations{0};

} // namespace

long allocations_so_far()
{
    return gAllocations.load();
}

// The array and nothrow forms come down to this one.
void* operator new(std::size_t n)
{
    gAllocations++;
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) {
        std::abort();
    }
    return p;
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
