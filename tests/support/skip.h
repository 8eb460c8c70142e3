// SPDX-License-Identifier: MIT
// Tests that need root, loop devices or FUSE skip where the machine lacks them,
// but a run with VORSK_REQUIRE_ALL=1 in the environment (CI) fails instead, so
// a missing install step can never hide behind a skip.
#pragma once

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

inline bool vorsk_require_all()
{
    const char* v = std::getenv("VORSK_REQUIRE_ALL");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

#define VORSK_SKIP_OR_FAIL(reason)                                              \
    do {                                                                        \
        if (vorsk_require_all()) {                                              \
            FAIL() << "required but unavailable: " << (reason);                \
        }                                                                       \
        GTEST_SKIP() << (reason);                                               \
    } while (0)
