# SPDX-License-Identifier: MIT
# The rate cap (--max-rate): its decisions, the scan loop held to it over
# scripted disks, and the built program over a file.
vorsk_test(unit rate_cap_test)
vorsk_test(e2e rate_cap_e2e_test)
