# Run at install time (see CMakeLists.txt): configures the example service
# for the prefix it is being installed under (/usr when cpack builds the
# package, else the one of cmake --install) and installs it.
#   unit_bindir       CMAKE_INSTALL_BINDIR as configured, relative or absolute
#   unit_source       the template
#   unit_configured   where the configured unit is written
#   unit_destination  its directory, relative to the prefix
if(IS_ABSOLUTE "${unit_bindir}")
  set(CMAKE_INSTALL_FULL_BINDIR "${unit_bindir}")
else()
  set(CMAKE_INSTALL_FULL_BINDIR "${CMAKE_INSTALL_PREFIX}/${unit_bindir}")
endif()
configure_file("${unit_source}" "${unit_configured}" @ONLY)
file(INSTALL "${unit_configured}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${unit_destination}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
