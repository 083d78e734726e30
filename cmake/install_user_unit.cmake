# Writes a user unit into the folder that cmake/user_unit_dir.cmake picks
# for the final prefix, straight to where it is installed, and records it
# for the uninstall. Included at install time; ARGN is configure_file's
# mode (@ONLY, or COPYONLY for a file without variables).
include("${CMAKE_CURRENT_LIST_DIR}/user_unit_dir.cmake")

# A program path in ExecStart= as systemd reads it (systemd.service(5),
# "Command lines"): bare where it holds only plain characters, as under
# every usual prefix; else in double quotes, with % doubled so that no
# specifier is expanded in it. systemd refuses a program name with a quote
# or a backslash in it, so such a one is sh's argument instead, where $$
# stands for a $ that is no variable.
function(vell_unit_word out value)
  if(value MATCHES "^[A-Za-z0-9/._+-]+$")
  elseif(NOT value MATCHES "[\"'\\]")
    string(REPLACE "%" "%%" value "${value}")
    set(value "\"${value}\"")
  else()
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REPLACE "%" "%%" value "${value}")
    string(REPLACE "$" "$$" value "${value}")
    set(value "/bin/sh -c 'exec \"$$0\"' \"${value}\"")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(vell_install_user_unit source name)
  foreach(program VELL_DESKTOP_PROGRAM VELL_RECEIVER_PROGRAM)
    if(DEFINED ${program})
      vell_unit_word(${program} "${${program}}")
    endif()
  endforeach()
  set(unit "${CMAKE_INSTALL_PREFIX}/${VELL_USER_UNIT_DIR}/${name}")
  message(STATUS "Installing: $ENV{DESTDIR}${unit}")
  configure_file("${source}" "$ENV{DESTDIR}${unit}" ${ARGN} NO_SOURCE_PERMISSIONS)
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${unit}" PARENT_SCOPE)
endfunction()
