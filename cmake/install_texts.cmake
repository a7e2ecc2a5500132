# Part of an install (see install.cmake), run before any file is copied: records which of
# the folders the install has to make, for the uninstall, and writes the desktop entry and
# the D-Bus service file for the prefix being installed to.

set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_PREFIX}")
  message(FATAL_ERROR "the prefix ${CMAKE_INSTALL_PREFIX} is not an absolute path")
endif()

# An install over an earlier one keeps the earlier record of what it made.
set(made "")
set(LUMEXA_INSTALL_ROOT "")
if(EXISTS "${LUMEXA_RECORD}")
  include("${LUMEXA_RECORD}")
endif()
if(LUMEXA_INSTALL_ROOT STREQUAL root)
  set(made "${LUMEXA_INSTALL_MADE}")
endif()
# The prefix's own missing parents too (a fresh DESTDIR has none of them).
set(above "${root}")
set(missing_above "")
while(NOT IS_DIRECTORY "${above}")
  list(PREPEND missing_above "${above}")
  get_filename_component(parent "${above}" DIRECTORY)
  if(parent STREQUAL above)
    break()
  endif()
  set(above "${parent}")
endwhile()
list(APPEND made ${missing_above})
foreach(folder IN LISTS LUMEXA_FOLDERS)
  set(path "${root}/${folder}")
  string(REGEX REPLACE "/$" "" path "${path}")
  if(NOT IS_DIRECTORY "${path}")
    list(APPEND made "${path}")
  endif()
endforeach()
list(REMOVE_DUPLICATES made)
file(WRITE "${LUMEXA_RECORD}"
  "set(LUMEXA_INSTALL_ROOT [==[${root}]==])\n"
  "set(LUMEXA_INSTALL_DESTDIR [==[$ENV{DESTDIR}]==])\n"
  "set(LUMEXA_INSTALL_MADE [==[${made}]==])\n"
  "set(LUMEXA_INSTALL_APP [==[${root}/${LUMEXA_APP_FOLDER}]==])\n"
  "set(LUMEXA_INSTALL_MARKER [==[${LUMEXA_MARKER_NAME}]==])\n")

# The Exec lines name the command in the prefix (without DESTDIR: where it will run from).
set(lumexa_exec "${CMAKE_INSTALL_PREFIX}/bin/lumexa")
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
