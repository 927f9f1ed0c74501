# Install-time step: writes the systemd unit into lib/systemd/system of the install prefix.
# The unit names the binary and its working directory by their /usr paths, right for the
# Debian package; under any other prefix they are rewritten to that prefix. Runs with
# tarnwickUnitSource set to the unit's source file.
set(unitDir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(READ "${tarnwickUnitSource}" unit)
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  string(REPLACE "/usr/bin/tarnwick" "${CMAKE_INSTALL_PREFIX}/bin/tarnwick" unit "${unit}")
  string(REPLACE "/usr/share/tarnwick" "${CMAKE_INSTALL_PREFIX}/share/tarnwick" unit "${unit}")
endif()
message(STATUS "Installing: $ENV{DESTDIR}${unitDir}/tarnwick.service")
file(WRITE "$ENV{DESTDIR}${unitDir}/tarnwick.service" "${unit}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unitDir}/tarnwick.service")
