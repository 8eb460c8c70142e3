# SPDX-License-Identifier: MIT
# The disks' own health readings (smartctl): the readings, their texts and the
# state file in this process; the whole program with a stand-in for smartctl
# and with the real one.
vorsk_test(unit health_test)
vorsk_test(e2e health_e2e_test)
target_compile_definitions(health_e2e_test PRIVATE
  SMARTCTL_STANDIN="${CMAKE_SOURCE_DIR}/tests/fixtures/smartctl-standin.sh")
