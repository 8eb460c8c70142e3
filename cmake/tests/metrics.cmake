# SPDX-License-Identifier: MIT
# The metrics file: its text and the watcher over a scripted disk, then the
# built program's file judged by promtool and read by node exporter.
vorsk_test(unit metrics_test)
vorsk_test(e2e metrics_e2e_test)
# The shipped alert rules are run by promtool.
target_compile_definitions(metrics_e2e_test PRIVATE VORSK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# The version the file names.
target_compile_definitions(metrics_test PRIVATE VORSK_TEST_VERSION="${PROJECT_VERSION}")
