# SPDX-License-Identifier: MIT
# The progress line: summed per second from the scan's steps, then as the
# built program prints it on a terminal and into a log file.
vorsk_test(unit progress_test)
vorsk_test(e2e progress_e2e_test)
