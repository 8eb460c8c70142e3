# SPDX-License-Identifier: MIT
# The bad-area map: built from scans of a scripted disk, and read back by the
# real ddrescuelog after scans of disks that fail on demand.
vorsk_test(unit mapfile_test)
vorsk_test(e2e mapfile_e2e_test)
