# Where systemd's user manager looks for a unit installed under the prefix
# (systemd.unit(5), "User Unit Search Path"): lib/systemd/user under /usr
# and /usr/local, which it names itself; share/systemd/user under any other
# prefix, which for ~/.local is the user's own data folder and elsewhere is
# searched when that share/ is in XDG_DATA_DIRS. A multiarch lib folder, or
# lib/ under ~/.local, is never searched. Included at install time, when the
# prefix is final.
string(REGEX REPLACE "(.)/+$" "\\1" VELL_PREFIX "${CMAKE_INSTALL_PREFIX}")
if(VELL_PREFIX STREQUAL "/usr" OR VELL_PREFIX STREQUAL "/usr/local")
  set(VELL_USER_UNIT_DIR lib/systemd/user)
else()
  set(VELL_USER_UNIT_DIR share/systemd/user)
endif()
