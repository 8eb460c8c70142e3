# The state file of a resumable scan and `vorsk --status`: the text read back,
# bad states refused and kept aside, the JSON read by Python, and the disk
# identity over real files and loop devices.
vorsk_test(unit state_test)
