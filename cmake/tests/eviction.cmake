# SPDX-License-Identifier: MIT
# The page cache a scan leaves: a mounted ext4's metadata on a loop device
# stays cached, and a scan of an unused disk leaves none of its own pages.
vorsk_test(e2e eviction_test)
