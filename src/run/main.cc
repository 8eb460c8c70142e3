// SPDX-License-Identifier: MIT
#include <cstdio>

#include "run/run.h"
#include "sys/world.h"
#include "sys/signals.h"

// Runs the program with unbuffered output; a stop signal reported by run_main is handled before
// the status is returned.
int main(int argc, char** argv)
{
    setbuf(stdout, nullptr);
    setbuf(stderr, nullptr);
    int stopSignal = 0;
    int status = run_main(argc, argv, system_world(), &stopSignal);
    if (stopSignal != 0) {
        end_by_stop_signal(stopSignal);
    }
    return status;
}
