# Writes a user unit into the folder that cmake/user_unit_dir.cmake picks
# for the final prefix, straight to where it is installed, and records it
# for the uninstall. Included at install time; ARGN is configure_file's
# mode (@ONLY, or COPYONLY for a file without variables).
include("${CMAKE_CURRENT_LIST_DIR}/user_unit_dir.cmake")

function(vell_install_user_unit source name)
  set(unit "${CMAKE_INSTALL_PREFIX}/${VELL_USER_UNIT_DIR}/${name}")
  message(STATUS "Installing: $ENV{DESTDIR}${unit}")
  configure_file("${source}" "$ENV{DESTDIR}${unit}" ${ARGN} NO_SOURCE_PERMISSIONS)
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${unit}" PARENT_SCOPE)
endfunction()
