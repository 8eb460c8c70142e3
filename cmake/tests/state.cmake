# SPDX-License-Identifier: MIT
# The state file of a resumable scan and `vorsk --status`: the text read back,
# bad states refused and kept aside, the JSON read by Python, and the disk
# identity over real files and loop devices.
vorsk_test(unit state_test)
# The rules a state's values keep: every state of real scans kept, forged ones refused by name.
vorsk_test(unit state_rules_test)
# A state folder too small for a scan's last save: its end is reported once.
vorsk_test(e2e state_end_e2e_test)
