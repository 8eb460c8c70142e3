# SPDX-License-Identifier: MIT
# Slow reads told where the disk is slow: faultyfs's slow places under the
# built program, on the FUSE file.
vorsk_test(e2e slow_zone_e2e_test)
vorsk_test(unit slow_place_test)
