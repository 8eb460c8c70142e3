# SPDX-License-Identifier: MIT
# The picture of a scan: its data, its SVG read by xmllint, the SVG drawn by a
# headless Chromium and read back pixel by pixel, and the picture of a 20 TB
# scan through the real scan loop; then the pictures the built program leaves
# with --plot-dir, over disks that fail on demand.
add_library(vorsk_plot_support STATIC tests/support/svg_pixels.cc)
target_link_libraries(vorsk_plot_support PUBLIC vorsk_test_support)
target_compile_options(vorsk_plot_support PRIVATE -Wall -Wextra)
vorsk_test(unit plot_test vorsk_plot_support)
# Its memory test counts every allocation the program makes.
target_sources(plot_test PRIVATE tests/support/alloc_count.cc)
vorsk_test(e2e plot_e2e_test vorsk_plot_support)
