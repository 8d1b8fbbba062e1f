# Install layout and packages.
#
# Linux (cmake --install, and the Debian package under /opt/kesta):
#   bin/kesta, bin/s5sim, bin/kesta-mqtt
#   lib/libkesta.so, lib/libtamsys.so, lib/H1DLLNT.DLL
#   share/doc/kesta/README.md, share/doc/kesta/docs/ (the manuals the README
#   links to), share/doc/kesta/examples/ (init file, station map, gate list)
# kesta finds the driver in ../lib beside itself; the driver finds the
# logging library and the card library beside itself (RUNPATH $ORIGIN), so
# the tree works wherever it lies.
#
# Windows (the zip): every file in one folder, as a trial of kesta.exe runs
# it; INSTALL.TXT says where each goes on a host.

# Installing (and so packaging) takes the build as it is: it does not build
# every target first, most of which are tests and never installed. Build the
# installed targets before (scripts/package does).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

if(WIN32)
  # As targets, so that the package strips them; no import libraries.
  install(TARGETS kesta h1dllnt tamsys kesta_cli RUNTIME DESTINATION .)
  # Windows line ends, so Notepad shows the texts as they are meant.
  foreach(text windows/INSTALL.TXT windows/H1TCP.CFG)
    get_filename_component(name ${text} NAME)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/${text} ${CMAKE_BINARY_DIR}/packaging/${name}
      @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/${name} DESTINATION .)
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/examples/KESTA01.INT ${CMAKE_BINARY_DIR}/packaging/KESTA01.INT
    @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/KESTA01.INT DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME kesta-${PROJECT_VERSION}-win32)
else()
  install(TARGETS kesta tamsys h1dllnt LIBRARY DESTINATION lib)
  install(TARGETS kesta_cli s5sim kesta_mqtt RUNTIME DESTINATION bin)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/kesta)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION share/doc/kesta FILES_MATCHING PATTERN "*.md")
  install(FILES ${PROJECT_SOURCE_DIR}/examples/KESTA01.INT ${PROJECT_SOURCE_DIR}/examples/demo.gates
    ${PROJECT_SOURCE_DIR}/examples/kesta-mqtt.toml
    ${PROJECT_SOURCE_DIR}/packaging/H1TCP.CFG DESTINATION share/doc/kesta/examples)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /opt/kesta)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "KESTA developers")
  set(CPACK_DEBIAN_PACKAGE_SECTION misc)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # The package's library needs, as dpkg-shlibdeps finds them when present
  # (package dpkg-dev), else the runtime of the compiler that built it.
  find_program(KESTA_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(KESTA_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libmosquitto1")
  endif()
endif()

set(CPACK_PACKAGE_NAME kesta)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KESTA developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "S5 Fetch/Write driver over H1: driver, card library, simulator, kesta, MQTT gateway")
set(CPACK_PACKAGE_DESCRIPTION "KESTA reads and writes data points of S5 controllers with the S5 \
Fetch/Write protocol over H1 transport connections, carried over ISO-on-TCP (RFC 1006) \
or as H1 frames on an Ethernet interface. \
The package holds the driver library, a stand-in for the host's logging library, the \
card library H1DLLNT.DLL, the command-line host kesta, the MQTT gateway kesta-mqtt, \
the controller simulator s5sim, \
the README, the manuals and sample configuration files.")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The .deb, unpacked into a scratch root, runs from there. Not for the
# instrumented builds, whose binaries are not what a package ships.
if(KESTA_TESTS AND NOT WIN32 AND NOT KESTA_SANITIZE AND NOT KESTA_FUZZ)
  add_test(NAME deb_installs_and_runs_from_a_scratch_root
    COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/test-deb.sh ${CMAKE_BINARY_DIR}
      ${CMAKE_BINARY_DIR}/deb_install_test)
  set_tests_properties(deb_installs_and_runs_from_a_scratch_root PROPERTIES
    TIMEOUT 180 PASS_REGULAR_EXPRESSION "deb install test: passed")
endif()
