# The reports: summary line, XML results file and e-mail report.
foreach(_vorsk_reports_test summary_test xml_test email_test reports_e2e_test)
  vorsk_test(${_vorsk_reports_test})
endforeach()
