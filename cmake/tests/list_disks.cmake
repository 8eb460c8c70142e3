# SPDX-License-Identifier: MIT
# The disks of a machine: over recorded sysfs and /dev trees, then this
# machine's own through the built program.
vorsk_test(unit list_disks_test)
