# Run by `cmake --install`: writes the recipes into the prefix, each naming
# the bin/ folder of this very install, so that a tmux server, an editor
# started from a desktop launcher or a shell whose PATH lacks the prefix
# still reaches the programs installed beside it. In the source tree the
# same line is empty, and the recipe takes PATH.
#
# Set by the caller: VELL_SOURCE_DIR, VELL_BINDIR and VELL_DATADIR (as
# configured, either relative to the prefix or absolute).

if(IS_ABSOLUTE "${VELL_BINDIR}")
  set(bin "${VELL_BINDIR}/")
else()
  set(bin "${CMAKE_INSTALL_PREFIX}/${VELL_BINDIR}/")
endif()
if(IS_ABSOLUTE "${VELL_DATADIR}")
  set(folder "${VELL_DATADIR}/vellcopy")
else()
  set(folder "${CMAKE_INSTALL_PREFIX}/${VELL_DATADIR}/vellcopy")
endif()
if(bin MATCHES "\n")
  message(FATAL_ERROR "The recipes cannot name a bin folder with a line end in it: ${bin}")
endif()

# The folder as each language writes a string.
string(REPLACE "'" "'\\''" sh "${bin}")
set(sh "'${sh}'")
string(REPLACE "\\" "\\\\" fish "${bin}")
string(REPLACE "'" "\\'" fish "${fish}")
set(fish "'${fish}'")
string(REPLACE "'" "''" vim "${bin}")
set(vim "'${vim}'")
set(lua "${fish}")
string(REPLACE "\\" "\\\\" elisp "${bin}")
string(REPLACE "\"" "\\\"" elisp "${elisp}")
set(elisp "\"${elisp}\"")

file(MAKE_DIRECTORY "$ENV{DESTDIR}${folder}")
set(written)

# Installs integrations/NAME with its one line PLACEHOLDER, as it stands in
# the source tree, replaced by INSTALLED.
function(install_recipe name placeholder installed)
  file(READ "${VELL_SOURCE_DIR}/integrations/${name}" text)
  # The line must stand exactly once, alone on its line.
  string(REPLACE "\n${placeholder}\n" "\n${installed}\n" named "${text}")
  string(REPLACE "\n${placeholder}\n" "" without "${text}")
  string(LENGTH "${text}" whole)
  string(LENGTH "${without}" less)
  string(LENGTH "\n${placeholder}\n" line)
  math(EXPR found "(${whole} - ${less}) / ${line}")
  if(NOT found EQUAL 1)
    message(FATAL_ERROR "integrations/${name}: the line '${placeholder}' stands ${found} times, not once")
  endif()
  set(target "${folder}/${name}")
  message(STATUS "Installing: $ENV{DESTDIR}${target}")
  file(WRITE "$ENV{DESTDIR}${target}" "${named}")
  file(CHMOD "$ENV{DESTDIR}${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  set(written ${written} "${target}" PARENT_SCOPE)
endfunction()

install_recipe(vellcopy.bash "__vellcopy_bin=" "__vellcopy_bin=${sh}")
install_recipe(vellcopy.zsh "typeset -g __vellcopy_bin=" "typeset -g __vellcopy_bin=${sh}")
install_recipe(vellcopy.fish "set -g __vellcopy_bin ''" "set -g __vellcopy_bin ${fish}")
install_recipe(vellcopy.tmux.sh "bin=" "bin=${sh}")
install_recipe(vellcopy.vim "let s:bin = ''" "let s:bin = ${vim}")
install_recipe(vellcopy.lua "local bin = ''" "local bin = ${lua}")
install_recipe(vellcopy.el "(defconst vellcopy--bin \"\"" "(defconst vellcopy--bin ${elisp}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES ${written})
