# SPDX-License-Identifier: MIT
# What an operator gets besides the program: the manual page, the systemd
# units with their options file, bash completion, the alert rules for
# Prometheus and the documents a Debian package must carry; and the Debian
# package itself (cpack -G DEB).
include(GNUInstallDirs)

install(FILES ${CMAKE_SOURCE_DIR}/dist/bash-completion/vorsk
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${CMAKE_SOURCE_DIR}/dist/prometheus/vorsk.rules.yml DESTINATION ${CMAKE_INSTALL_DATADIR}/vorsk)
install(FILES ${CMAKE_SOURCE_DIR}/dist/debian/copyright ${CMAKE_SOURCE_DIR}/dist/debian/changelog
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vorsk)

# The units name the program, its options file and the per-disk files by
# absolute path, and the manual page and the options file's comments tell the
# same paths; all depend on the prefix, which is only known when installing
# (cmake --install --prefix, or cpack's /usr). The files in dist/ and man/ are
# written for /usr, the Debian package's prefix, and are rewritten here for
# any other, so that what the installed texts say is what the installed units
# read: under /usr/local, /usr/local/etc/default/vorsk and /usr/local/etc/vorsk.
set(VORSK_SOURCE_DIR "${CMAKE_SOURCE_DIR}")
set(VORSK_STAGE_DIR "${CMAKE_BINARY_DIR}/dist")
string(CONFIGURE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/")
    set(vorsk_sysconfdir "/etc")
  else()
    set(vorsk_sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
  # Installs into different roots may run at once (cpack in the tests), so
  # each stages its rewritten files apart.
  string(SHA1 vorsk_tag "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
  set(vorsk_stage "@VORSK_STAGE_DIR@/${vorsk_tag}")
  set(vorsk_units "vorsk@.service" "vorsk@.timer" "vorsk-resume@.service" "vorsk-resume@.timer"
                  "vorsk-all.service" "vorsk-all.timer" "vorsk-all-resume.service" "vorsk-all-resume.timer")
  set(vorsk_sources "man/vorsk.8" "dist/default/vorsk" "dist/systemd/start-all")
  foreach(unit IN LISTS vorsk_units)
    list(APPEND vorsk_sources "dist/systemd/${unit}")
  endforeach()
  foreach(source IN LISTS vorsk_sources)
    file(READ "@VORSK_SOURCE_DIR@/${source}" text)
    string(REPLACE "/usr/sbin/vorsk" "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_SBINDIR@/vorsk" text "${text}")
    string(REPLACE "/usr/lib/systemd/system/" "${CMAKE_INSTALL_PREFIX}/lib/systemd/system/" text "${text}")
    string(REPLACE "/usr/lib/vorsk/" "${CMAKE_INSTALL_PREFIX}/lib/vorsk/" text "${text}")
    string(REPLACE "/etc/default/vorsk" "${vorsk_sysconfdir}/default/vorsk" text "${text}")
    string(REPLACE "/etc/vorsk" "${vorsk_sysconfdir}/vorsk" text "${text}")
    get_filename_component(name "${source}" NAME)
    file(WRITE "${vorsk_stage}/${name}" "${text}")
  endforeach()
  list(TRANSFORM vorsk_units PREPEND "${vorsk_stage}/")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE FILES ${vorsk_units})
  # What vorsk-all.service runs; a helper of the units, not a command.
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/vorsk" TYPE PROGRAM FILES "${vorsk_stage}/start-all")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_MANDIR@/man8" TYPE FILE FILES "${vorsk_stage}/vorsk.8")
  file(INSTALL DESTINATION "${vorsk_sysconfdir}/default" TYPE FILE FILES "${vorsk_stage}/vorsk")
  file(REMOVE_RECURSE "${vorsk_stage}")
]] VORSK_INSTALL_UNITS @ONLY)
install(CODE "${VORSK_INSTALL_UNITS}")

# --- Debian package -------------------------------------------------------

# cpack would first build everything, the whole test suite included; the
# package needs only what install() names, which is built by then (scripts/
# package builds first, and the package test depends on the program).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(VORSK_DEB_MAINTAINER "vorsk maintainers <maintainers@vorsk.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
elseif(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
# Otherwise cpack asks dpkg for the build machine's architecture.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorsk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VORSK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORSK_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "disk scrubber reading whole disks at a slow, steady rate")
set(CPACK_PACKAGE_DESCRIPTION [[
vorsk reads every byte of the block devices it is given, once and in
order, and times every read. It reports slow reads, unreadable areas and
the end of the device, steps over areas that give I/O errors and gives up
on a disk that is clearly failing.
.
A scan can be spread over days at a low, steady rate and at idle I/O
priority without filling the page cache, so latent bad sectors are found
while the disk is still in service. Results go to a log, a summary file,
an XML results file and optional e-mail reports.
.
The package ships systemd timers that scrub a disk, or every disk of the
machine each in its own service, once a month.]])
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A static executable: nothing to depend on. Mail reports need a mail program.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
# smartmontools: each scan reads the disk's own health with smartctl; without
# it vorsk says so in one line and scans all the same.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion, smartmontools")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bsd-mailx | mailx")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Installs with DESTDIR, so the prefix the unit rewrite sees is /usr and the
# options file can go to /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The maintainer scripts: systemd told of the units, the operator's timers
# stopped and disabled on removal, the scans' files taken on purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_SOURCE_DIR}/dist/debian/conffiles"
    "${CMAKE_SOURCE_DIR}/dist/debian/postinst" "${CMAKE_SOURCE_DIR}/dist/debian/prerm"
    "${CMAKE_SOURCE_DIR}/dist/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Last touches in cpack's staging tree, for the package only: the executable
# stripped as Debian strips it, the manual page and the changelog compressed
# (cmake --install leaves all three as they are), and lintian told why the
# executable is static.
string(CONFIGURE [[
  set(root "${CPACK_TEMPORARY_DIRECTORY}")
  execute_process(COMMAND "@CMAKE_STRIP@" --remove-section=.comment --remove-section=.note
                          --strip-unneeded "${root}/usr/sbin/vorsk" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Cannot strip usr/sbin/vorsk in the package")
  endif()
  foreach(f "usr/share/man/man8/vorsk.8" "usr/share/doc/vorsk/changelog")
    execute_process(COMMAND gzip -9nf "${root}/${f}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "Cannot compress ${f} in the package")
    endif()
  endforeach()
  file(MAKE_DIRECTORY "${root}/usr/share/lintian/overrides")
  file(COPY_FILE "@CMAKE_SOURCE_DIR@/dist/debian/lintian-overrides" "${root}/usr/share/lintian/overrides/vorsk")
]] VORSK_DEB_PREBUILD @ONLY)
file(WRITE "${CMAKE_BINARY_DIR}/vorsk_deb_prebuild.cmake" "${VORSK_DEB_PREBUILD}")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_BINARY_DIR}/vorsk_deb_prebuild.cmake")

include(CPack)
