# Part of an install (see install.cmake), run before any file is copied: finds which of the
# folders the install has to make and writes the install record, the desktop entry and the
# D-Bus service file for the prefix being installed to.

if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_PREFIX}")
  message(FATAL_ERROR "the prefix ${CMAKE_INSTALL_PREFIX} is not an absolute path")
endif()
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${CMAKE_INSTALL_PREFIX}")
set(root "$ENV{DESTDIR}${prefix}")

# The record names the folders without DESTDIR, like every path in it: the uninstall finds
# the record under a DESTDIR and looks the folders up under that same DESTDIR.
# An install over an earlier one keeps the earlier record of what it made.
set(LUMEXA_INSTALL_MADE "")
if(EXISTS "${root}/${LUMEXA_RECORD_FILE}")
  include("${root}/${LUMEXA_RECORD_FILE}")
endif()
set(made "${LUMEXA_INSTALL_MADE}")
# The prefix's own missing parents too (a fresh DESTDIR has none of them), but only below the
# root: under a DESTDIR the root is the stage itself, which the install did not make below it,
# and a record that claimed it would have the uninstall remove the stage (or, shipped in a
# package, claim "/").
set(above "${prefix}")
set(missing_above "")
while(NOT above STREQUAL "/" AND NOT IS_DIRECTORY "$ENV{DESTDIR}${above}")
  list(PREPEND missing_above "${above}")
  get_filename_component(parent "${above}" DIRECTORY)
  if(parent STREQUAL above)
    break()
  endif()
  set(above "${parent}")
endwhile()
list(APPEND made ${missing_above})
foreach(folder IN LISTS LUMEXA_INSTALL_FOLDERS)
  if(NOT IS_DIRECTORY "${root}/${folder}")
    list(APPEND made "${prefix}/${folder}")
  endif()
endforeach()
list(REMOVE_DUPLICATES made)
file(WRITE "${LUMEXA_GEN}/install-record.cmake"
  "# Written by the install; read by cmake/uninstall.cmake. Paths below are relative to the\n"
  "# prefix, or, for the folders the install made, absolute without DESTDIR.\n"
  "set(LUMEXA_INSTALL_PREFIX [==[${prefix}]==])\n"
  "set(LUMEXA_INSTALL_APP [==[${LUMEXA_APP_FOLDER}]==])\n"
  "set(LUMEXA_INSTALL_MARKER [==[${LUMEXA_MARKER_NAME}]==])\n"
  "set(LUMEXA_INSTALL_FILES [==[${LUMEXA_INSTALL_FILES}]==])\n"
  "set(LUMEXA_INSTALL_MADE [==[${made}]==])\n"
  "set(LUMEXA_INSTALL_ICONS [==[${LUMEXA_ICON_FOLDER}]==])\n")

# The Exec lines name the command in the prefix (without DESTDIR: where it will run from).
set(lumexa_exec "${prefix}/${LUMEXA_BIN_FOLDER}/lumexa")
# Characters the Exec lines would have to escape (spaces only need the quotes below).
foreach(c IN ITEMS "\"" "'" "\\" "`" "$" "<" ">" "~" "|" "&" ";" "*" "?" "#" "(" ")" "=" "%" "\n")
  string(FIND "${lumexa_exec}" "${c}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the prefix ${CMAKE_INSTALL_PREFIX} holds a character an Exec line cannot carry plainly")
  endif()
endforeach()
if(lumexa_exec MATCHES " ")
  set(lumexa_exec "\"${lumexa_exec}\"")
endif()
configure_file("${LUMEXA_TEMPLATES}/desktop-entry.in" "${LUMEXA_GEN}/${identifier}.desktop" @ONLY)
configure_file("${LUMEXA_TEMPLATES}/dbus-service.in" "${LUMEXA_GEN}/${identifier}.service" @ONLY)
