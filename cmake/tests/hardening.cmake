# SPDX-License-Identifier: MIT
# Hardening drills: killed runs, vanishing disks, full file systems, failing
# `mail`, hostile names, and a full scan with faults under valgrind.
vorsk_test(e2e hardening_test)
# valgrind checks the host build only: the cross build runs under an emulator
# and the sanitizer build carries a runtime of its own. It runs a dynamically
# linked copy of the program: in a static one it cannot replace the C
# library's internals and reports false uses of uninitialised values inside
# glibc's own stdio locking.
if(NOT CMAKE_CROSSCOMPILING AND NOT VORSK_SANITIZE)
  add_executable(vorsk_valgrind EXCLUDE_FROM_ALL src/run/main.cc)
  target_compile_options(vorsk_valgrind PRIVATE -Wall -Wextra -fno-exceptions)
  target_link_libraries(vorsk_valgrind PRIVATE vorsk_core)
  add_dependencies(hardening_test vorsk_valgrind)
  target_compile_definitions(hardening_test PRIVATE HARDENING_VALGRIND=1
    HARDENING_VALGRIND_BIN="$<TARGET_FILE:vorsk_valgrind>")
else()
  target_compile_definitions(hardening_test PRIVATE HARDENING_VALGRIND=0)
endif()
