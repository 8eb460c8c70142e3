// SPDX-License-Identifier: MIT
// A fake that plays every seam of the world at once, as the scripted disks
// do: the run is given it as its disk, its clock and its host.
#pragma once

#include <cstdio>

#include "sys/world.h"

template <typename Fake> world_seams world_of(Fake& f, FILE* out = stdout, FILE* err = stderr)
{
    return {f, f, f, out, err};
}
