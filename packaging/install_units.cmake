# Runs when installing (cmake --install, cpack): makes kelp.service for the
# prefix being installed to, so that ExecStart= names the kelp installed
# with it (also for `cmake --install --prefix P`), and installs the units.
# The build sets KELP_SOURCE_DIR and KELP_BINARY_DIR before this runs.
# DESTDIR is applied by file(INSTALL).
include("${KELP_SOURCE_DIR}/packaging/sysconfdir.cmake")
set(KELP_BINARY "${CMAKE_INSTALL_PREFIX}/bin/kelp")
set(KELP_DEFAULTS_FILE "${kelp_sysconfdir}/default/kelp")

# One directory per prefix: installs to two prefixes may run side by side.
string(MD5 prefix_key "${CMAKE_INSTALL_PREFIX}")
set(made "${KELP_BINARY_DIR}/installed-units/${prefix_key}")
configure_file("${KELP_SOURCE_DIR}/systemd/kelp.service.in" "${made}/kelp.service" @ONLY)

file(INSTALL "${made}/kelp.service" "${KELP_SOURCE_DIR}/systemd/kelp.socket"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
