# SPDX-License-Identifier: MIT
# Finding the whole disk under a device, a partition or a file, and reading its
# counters, over loop devices.
vorsk_test(unit blockdev_test)
