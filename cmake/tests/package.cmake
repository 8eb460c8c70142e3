# SPDX-License-Identifier: MIT
# The operator's side: manual page, systemd units, bash completion, the install
# layout and the Debian package, judged by Debian's own tools. Host only: those
# tools run on the build machine, and the package they judge is the host's.
if(NOT CMAKE_CROSSCOMPILING)
  vorsk_test(e2e package_test)
  target_compile_definitions(package_test PRIVATE
    VORSK_PACKAGE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VORSK_PACKAGE_BUILD_DIR="${CMAKE_BINARY_DIR}"
    VORSK_PACKAGE_CMAKE="${CMAKE_COMMAND}"
    VORSK_PACKAGE_CPACK="${CMAKE_CPACK_COMMAND}"
    VORSK_PACKAGE_VERSION="${PROJECT_VERSION}")
  # The units' command lines run against loop devices.
  vorsk_test(e2e units_e2e_test)
  target_compile_definitions(units_e2e_test PRIVATE VORSK_PACKAGE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
