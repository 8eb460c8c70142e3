vorsk_test(unit health_test)
