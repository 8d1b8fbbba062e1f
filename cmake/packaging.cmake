# Install layout and packages.
#
# Linux: cmake --install and the Debian package lay out the same root tree
# (cmake/debian-package.cmake says what goes where): usr/bin, the libraries
# in usr/lib/<multiarch>/kesta, the samples in etc/kesta, the unit in
# lib/systemd/system, the docs and man pages in usr/share.
# kesta and kesta-mqtt find the driver relative to themselves; the driver
# finds the logging library and the card library beside itself (RUNPATH
# $ORIGIN), so the tree works wherever it lies.
#
# Windows (the zip): every file in one folder, as a trial of kesta.exe
# against s5sim.exe runs it; INSTALL.TXT says where each goes on a host.

# Installing (and so packaging) takes the build as it is: it does not build
# every target first, most of which are tests and never installed. Build the
# installed targets before (scripts/package does).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

if(WIN32)
  # As targets, so that the package strips them; no import libraries.
  install(TARGETS kesta h1dllnt tamsys kesta_cli s5sim RUNTIME DESTINATION .)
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
  include(${CMAKE_CURRENT_LIST_DIR}/debian-package.cmake)
endif()

set(CPACK_PACKAGE_NAME kesta)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KESTA developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "S5 Fetch/Write driver over H1, with simulator, CLI host and MQTT gateway")
# Lines of at most 80 characters, as the Debian control file wants them.
set(CPACK_PACKAGE_DESCRIPTION "KESTA reads and writes data points of S5 controllers with the S5
Fetch/Write protocol over H1 transport connections, carried over ISO-on-TCP
(RFC 1006) or as H1 frames on an Ethernet interface.
.
The package holds the driver library, a stand-in for the host's logging
library, the card library H1DLLNT.DLL, the command-line host kesta, the MQTT
gateway kesta-mqtt with its systemd unit, the controller simulator s5sim,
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
