# SPDX-License-Identifier: MIT
# Fault drills: the built program over faultyfs and loop devices over it.
vorsk_test(e2e drills_test)
