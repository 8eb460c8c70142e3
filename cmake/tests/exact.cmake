# SPDX-License-Identifier: MIT
# Every sector accounted for: the exact pass's rules over a table of bad
# sectors, and the whole program over the faulty disk under a loop device.
vorsk_test(unit trim_test)
vorsk_test(unit exact_scan_test)
vorsk_test(e2e exact_e2e_test)
