# SPDX-License-Identifier: MIT
# The reports: summary line, XML results file and e-mail report.
vorsk_test(unit summary_test)
vorsk_test(unit xml_test)
vorsk_test(unit email_test)
vorsk_test(e2e reports_e2e_test)
target_compile_definitions(reports_e2e_test PRIVATE
  SMARTCTL_STANDIN="${CMAKE_SOURCE_DIR}/tests/fixtures/smartctl-standin.sh")
