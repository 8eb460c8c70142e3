vorsk_test(progress_test)
