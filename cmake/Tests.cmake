# SPDX-License-Identifier: MIT
# GoogleTest from the sources Debian ships, built with the same compiler as the
# program, so the ARM build runs its whole suite under the emulator.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

# The faulty-disk fixture runs on the build machine; a cross build borrows the
# one of the host build.
add_subdirectory(tests/fixtures)
if(CMAKE_CROSSCOMPILING)
  set(VORSK_HOST_BUILD "${CMAKE_SOURCE_DIR}/build/host" CACHE PATH "The host build whose test tools a cross build uses")
  set(VORSK_FAULTYFS "${VORSK_HOST_BUILD}/tests/fixtures/faultyfs")
else()
  set(VORSK_FAULTYFS "${CMAKE_BINARY_DIR}/tests/fixtures/faultyfs")
endif()

# Where the end-to-end tests find the programs they run (the environment
# variables of the same names override these).
if(CMAKE_CROSSCOMPILING)
  # vorsk is static: the emulator alone runs it.
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 VORSK_EMULATOR)
else()
  set(VORSK_EMULATOR "")
endif()

add_library(vorsk_test_support STATIC tests/support/child.cc tests/support/e2e.cc tests/support/faulty.cc tests/support/log_text.cc
  tests/support/scripted_disk.cc tests/support/scripted_world.cc)
target_include_directories(vorsk_test_support PUBLIC tests/support)
target_link_libraries(vorsk_test_support PUBLIC vorsk_core GTest::gtest)
target_compile_options(vorsk_test_support PRIVATE -Wall -Wextra)
target_compile_definitions(vorsk_test_support PRIVATE
  VORSK_BIN_DEFAULT="$<TARGET_FILE:vorsk>"
  VORSK_EMULATOR_DEFAULT="${VORSK_EMULATOR}"
  FAULTYFS_DEFAULT_PATH="${VORSK_FAULTYFS}")

# A test program from tests/KIND/NAME.cc: KIND is unit (the code in this
# process, over scripted disks, files and loop devices) or e2e (the built
# program, or the real tools that judge its output). Its tests carry KIND as
# their label, so `ctest -L unit` runs the quick half alone.
function(vorsk_test kind name)
  add_executable(${name} tests/${kind}/${name}.cc)
  target_link_libraries(${name} PRIVATE vorsk_test_support GTest::gtest_main ${ARGN})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  add_dependencies(${name} vorsk)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${kind})
endfunction()

# Each area of the suite registers its tests in a file of its own here.
file(GLOB VORSK_TEST_LISTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/tests/*.cmake)
foreach(list ${VORSK_TEST_LISTS})
  include(${list})
endforeach()

vorsk_test(unit cmdline_test)
vorsk_test(unit prims_test)
vorsk_test(unit faults_test)
vorsk_test(unit scan_test)
vorsk_test(unit yield_test)
vorsk_test(unit cache_keep_test)
vorsk_test(unit run_test)
vorsk_test(e2e e2e_test)
vorsk_test(unit run_scripted_test)
