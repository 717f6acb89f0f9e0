# Where an install to CMAKE_INSTALL_PREFIX keeps its settings.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(kelp_sysconfdir /etc) # a system install, as the Debian package is
else()
  set(kelp_sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
endif()
