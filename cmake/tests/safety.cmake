# SPDX-License-Identifier: MIT
# Running as root among others' files: names shown escaped, paths walked
# through trusted links only, outputs that replace nothing but files; then the
# built program against planted devices, links, FIFOs, forged states, loose
# folders and escape-laden names.
vorsk_test(unit safe_path_test)
vorsk_test(e2e safety_e2e_test)
# The log, summary and XML files where they could write into a disk, hold up a
# stop, double the journal or let the XML document go too early.
vorsk_test(e2e outputs_e2e_test)
