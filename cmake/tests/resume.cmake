# SPDX-License-Identifier: MIT
# Resumable scans: a scan taken up from its state through the real scan loop,
# then the built program killed, stopped and restarted over real files and
# disks that fail on demand, and --status over the states it left.
vorsk_test(unit resume_test)
# What a disk's scan owes, delivered under its lock while other runs act.
vorsk_test(unit run_owed_test)
vorsk_test(e2e resume_e2e_test)
vorsk_test(e2e lock_e2e_test)
vorsk_test(e2e stop_e2e_test)
# Stopped ten times at random points, during mails and waits for other I/O
# among them, and every output still that of one run never stopped.
vorsk_test(e2e kill_matrix_test)
