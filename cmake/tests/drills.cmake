# Fault drills: the built program over faultyfs and loop devices over it.
vorsk_test(drills_test)
