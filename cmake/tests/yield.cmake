# SPDX-License-Identifier: MIT
# Giving way to other users of a disk: the scan loop over a scripted disk
# whose counters show others' reads, and the built program beside a real
# reader on a loop device over the model disk.
vorsk_test(unit yield_scan_test)
vorsk_test(e2e yield_e2e_test)
