vorsk_test(unit progress_test)
