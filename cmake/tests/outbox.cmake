# SPDX-License-Identifier: MIT
# The lines owed to the summary file go out with the state's saves, not with
# a save of their own for every unreadable area.
vorsk_test(e2e outbox_e2e_test)
# News at once: a short mail at a scan's first unreadable area and at a
# change of the drive's health, once across stops.
vorsk_test(unit news_test)
vorsk_test(e2e news_e2e_test)
