# Removes what the install put in place, as the install record in the prefix names it: the
# application folder whole (an update may have brought files the install did not list), the
# other files, and the folders the install made, once they are empty. Folders that were there
# before stay. Everything is looked up under the one DESTDIR given, so any checkout (or none
# of its build folders) can uninstall, and a staged copy never touches the real prefix.
#
#   [DESTDIR=…] cmake -DPREFIX=/usr/local [-DRECORD=share/lumexa/install-record.cmake] -P cmake/uninstall.cmake

if(NOT PREFIX)
  message(FATAL_ERROR "PREFIX is not set")
endif()
if(NOT IS_ABSOLUTE "${PREFIX}")
  message(FATAL_ERROR "the prefix ${PREFIX} is not an absolute path")
endif()
if(NOT RECORD)
  set(RECORD "share/lumexa/install-record.cmake")
endif()
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${PREFIX}")
set(destdir "$ENV{DESTDIR}")
set(root "${destdir}${prefix}")
if(NOT EXISTS "${root}/${RECORD}")
  message(FATAL_ERROR "nothing to uninstall: there is no install record ${root}/${RECORD}")
endif()

set(LUMEXA_INSTALL_APP "")
set(LUMEXA_INSTALL_MARKER "")
set(LUMEXA_INSTALL_FILES "")
set(LUMEXA_INSTALL_MADE "")
set(LUMEXA_INSTALL_ICONS "")
include("${root}/${RECORD}")

# Only a folder with the marker is the application's own, whatever the record says.
set(app "${root}/${LUMEXA_INSTALL_APP}")
if(LUMEXA_INSTALL_APP AND LUMEXA_INSTALL_MARKER AND EXISTS "${app}/${LUMEXA_INSTALL_MARKER}"
   AND NOT IS_SYMLINK "${app}")
  message(STATUS "Removing ${app}/")
  file(REMOVE_RECURSE "${app}")
endif()

foreach(f IN LISTS LUMEXA_INSTALL_FILES)
  set(f "${root}/${f}")
  if(IS_SYMLINK "${f}" OR EXISTS "${f}")
    message(STATUS "Removing ${f}")
    file(REMOVE "${f}")
  endif()
endforeach()

if(LUMEXA_INSTALL_ICONS)
  set(LUMEXA_ICON_FOLDER "${LUMEXA_INSTALL_ICONS}")
  include("${CMAKE_CURRENT_LIST_DIR}/icon_cache.cmake")
endif()

# Deepest first, so a folder's subfolders are gone before it is looked at.
list(SORT LUMEXA_INSTALL_MADE ORDER DESCENDING)
foreach(folder IN LISTS LUMEXA_INSTALL_MADE)
  set(folder "${destdir}${folder}")
  if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
    file(GLOB entries LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
    list(FILTER entries EXCLUDE REGEX "/\\.\\.?$")
    if(NOT entries)
      message(STATUS "Removing ${folder}/")
      file(REMOVE_RECURSE "${folder}")
    endif()
  endif()
endforeach()
