# The Debian package (CPack DEB), laid out by Debian's conventions. The
# install rules name paths below the root, so cmake --install --prefix DIR
# lays out the same tree under DIR:
#   usr/bin/kesta, usr/bin/kesta-mqtt, usr/bin/s5sim
#   usr/lib/<multiarch>/kesta/libkesta.so, libtamsys.so, H1DLLNT.DLL
#     (the documented path for a host of the driver)
#   etc/kesta/kesta-mqtt.toml, H1TCP.CFG, KESTA01.INT (conffiles)
#   lib/systemd/system/kesta-mqtt.service (installed, not enabled)
#   usr/share/man/man1/kesta.1.gz, kesta-mqtt.1.gz, s5sim.1.gz
#   usr/share/doc/kesta/: README.md, docs/, examples/, copyright,
#     changelog.Debian.gz
# The maintainer scripts (packaging/debian/) add the system user kesta and
# make the unit known to systemd.
set(kesta_debian ${PROJECT_SOURCE_DIR}/packaging/debian)
set(kesta_doc usr/share/doc/kesta)

install(TARGETS kesta tamsys h1dllnt LIBRARY DESTINATION usr/${KESTA_LIBDIR_BELOW_USR})
install(TARGETS kesta_cli s5sim kesta_mqtt RUNTIME DESTINATION usr/bin)
install(FILES ${PROJECT_SOURCE_DIR}/examples/kesta-mqtt.toml ${PROJECT_SOURCE_DIR}/packaging/H1TCP.CFG
  ${PROJECT_SOURCE_DIR}/examples/KESTA01.INT DESTINATION etc/kesta)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/kesta-mqtt.service DESTINATION lib/systemd/system)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${kesta_debian}/copyright DESTINATION ${kesta_doc})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${kesta_doc} FILES_MATCHING PATTERN "*.md"
  PATTERN man EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/examples/KESTA01.INT ${PROJECT_SOURCE_DIR}/examples/demo.gates
  ${PROJECT_SOURCE_DIR}/examples/kesta-mqtt.toml ${PROJECT_SOURCE_DIR}/packaging/H1TCP.CFG
  ${PROJECT_SOURCE_DIR}/packaging/systemd/kesta-mqtt-h1.conf DESTINATION ${kesta_doc}/examples)

# Compressed as lintian wants them: gzip -9 without a name or a time stamp.
set(kesta_gen ${CMAKE_BINARY_DIR}/packaging)
add_custom_command(OUTPUT ${kesta_gen}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${kesta_gen}
  COMMAND gzip -9nc ${kesta_debian}/changelog > ${kesta_gen}/changelog.Debian.gz
  DEPENDS ${kesta_debian}/changelog VERBATIM)
set(kesta_generated ${kesta_gen}/changelog.Debian.gz)
install(FILES ${kesta_gen}/changelog.Debian.gz DESTINATION ${kesta_doc})
install(FILES ${kesta_debian}/lintian-overrides DESTINATION usr/share/lintian/overrides RENAME kesta)

# The man pages, made at build time by help2man from each program's --help
# and --version and the sections kept in docs/man/<program>.h2m.
find_program(KESTA_HELP2MAN help2man)
if(NOT KESTA_HELP2MAN)
  message(FATAL_ERROR "the man pages need help2man (Debian package help2man; "
    "scripts/install-deps installs it when run as root)")
endif()
foreach(program kesta_cli kesta_mqtt s5sim)
  get_target_property(name ${program} OUTPUT_NAME)
  if(NOT name)
    set(name ${program})
  endif()
  set(page ${kesta_gen}/${name}.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${kesta_gen}
    COMMAND ${KESTA_HELP2MAN} --no-info --section 1 --include ${PROJECT_SOURCE_DIR}/docs/man/${name}.h2m
      --output ${kesta_gen}/${name}.1 $<TARGET_FILE:${program}>
    COMMAND gzip -9nf ${kesta_gen}/${name}.1
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/docs/man/${name}.h2m VERBATIM)
  list(APPEND kesta_generated ${page})
  install(FILES ${page} DESTINATION usr/share/man/man1)
endforeach()
add_custom_target(package_files ALL DEPENDS ${kesta_generated})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "KESTA developers <kesta@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${kesta_debian}/conffiles ${kesta_debian}/postinst ${kesta_debian}/prerm ${kesta_debian}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The package's library needs, as dpkg-shlibdeps finds them when present
# (package dpkg-dev), else the runtime of the compiler that built it;
# adduser for the system user.
find_program(KESTA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KESTA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libmosquitto1, libsystemd0, libmicrohttpd12, adduser")
endif()
