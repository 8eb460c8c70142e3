# SPDX-License-Identifier: MIT
# Running other programs (the mail program, smartctl) as vorsk's children.
vorsk_test(unit spawn_test)
target_compile_definitions(spawn_test PRIVATE
  SMARTCTL_STANDIN="${CMAKE_SOURCE_DIR}/tests/fixtures/smartctl-standin.sh")
