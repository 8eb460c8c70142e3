// SPDX-License-Identifier: MIT
#include "scan/rates.h"

void finish_rates(scan_result& r)
{
    r.effRate = (double)r.bytesRead / (double)(long long)(r.timeEnd - r.timeBegin);
    r.aveRate = average_rate(r);
}
