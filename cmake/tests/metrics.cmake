# The metrics file: its text and the watcher over a scripted disk, then the
# built program's file judged by promtool and read by node exporter.
vorsk_test(metrics_test)
vorsk_test(metrics_e2e_test)
# The shipped alert rules are run by promtool.
target_compile_definitions(metrics_e2e_test PRIVATE VORSK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
