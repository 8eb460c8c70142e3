# The reports: summary line, XML results file and e-mail report.
foreach(_vorsk_reports_test summary_test xml_test email_test reports_e2e_test)
  vorsk_test(${_vorsk_reports_test})
  if(VORSK_TEST_ENV)
    # gtest_discover_tests hands a list-valued ENVIRONMENT on as separate
    # words, so only the first entry of the list would reach the tests. Once
    # ctest has read each program's discovered tests, set the whole list again.
    set(_vorsk_env_file "${CMAKE_BINARY_DIR}/${_vorsk_reports_test}_environment.cmake")
    file(GENERATE OUTPUT "${_vorsk_env_file}" CONTENT
      "set_tests_properties(\${${_vorsk_reports_test}_TESTS} PROPERTIES ENVIRONMENT \"${VORSK_TEST_ENV}\")\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_vorsk_env_file}")
  endif()
endforeach()

# The end-to-end tests run vorsk with a PATH of their own, so they need the
# cross build's emulator by name.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 _vorsk_reports_emulator)
else()
  set(_vorsk_reports_emulator "")
endif()
target_compile_definitions(reports_e2e_test PRIVATE REPORTS_EMULATOR="${_vorsk_reports_emulator}")
