// SPDX-License-Identifier: MIT
// A fake that plays the disk, clock and host seams of the world at once, as
// the scripted disks do: the run is given it as its disk, its clock and its
// host. The files are the system's unless a test gives its own.
#pragma once

#include <cstdio>

#include "sys/world.h"

template <typename Fake>
world_seams world_of(Fake& f, FILE* out = stdout, FILE* err = stderr, output_port& files = system_world().files)
{
    return {f, f, f, files, out, err};
}
