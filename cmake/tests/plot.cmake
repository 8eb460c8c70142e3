# The picture of a scan: its data, its SVG read by xmllint, and the SVG drawn
# by a headless Chromium and read back pixel by pixel.
vorsk_test(plot_test)
