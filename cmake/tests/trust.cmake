# SPDX-License-Identifier: MIT
# Results that never cry wolf: the faults counted once, failures told, memory
# bounded with a hundred thousand unreadable areas.
vorsk_test(unit scale_test)
vorsk_test(e2e trust_test)
