# Runs for `cmake --install`: installs the service's defaults file. The
# Debian package leaves it out (its postinst makes the file from the copy
# in share/kelp when it is missing), so that dpkg never asks about it.
include("${KELP_SOURCE_DIR}/packaging/sysconfdir.cmake")
file(INSTALL "${KELP_SOURCE_DIR}/packaging/kelp.default"
     DESTINATION "${kelp_sysconfdir}/default" RENAME kelp)
