# Removes what the install put in place: the application folder whole (an update may have
# brought files the install manifest does not list), every other file of the manifest, and
# the folders the install made, once they are empty. Folders that were there before stay.
#
#   [DESTDIR=…] cmake -DBUILD_DIR=build [-DCOMPONENT=trial] -P cmake/uninstall.cmake

if(NOT BUILD_DIR)
  message(FATAL_ERROR "BUILD_DIR is not set")
endif()
if(COMPONENT)
  set(manifest "${BUILD_DIR}/install_manifest_${COMPONENT}.txt")
  set(record "${BUILD_DIR}/install_record_${COMPONENT}.cmake")
else()
  set(manifest "${BUILD_DIR}/install_manifest.txt")
  set(record "${BUILD_DIR}/install_record_app.cmake")
endif()
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "nothing to uninstall: ${manifest} is missing (it is written by make install)")
endif()

set(LUMEXA_INSTALL_MADE "")
set(LUMEXA_INSTALL_APP "")
set(LUMEXA_INSTALL_MARKER "")
set(LUMEXA_INSTALL_DESTDIR "")
if(EXISTS "${record}")
  include("${record}")
endif()

# Only a folder with the marker is the application's own, whatever the record says.
if(LUMEXA_INSTALL_APP AND LUMEXA_INSTALL_MARKER AND EXISTS "${LUMEXA_INSTALL_APP}/${LUMEXA_INSTALL_MARKER}")
  message(STATUS "Removing ${LUMEXA_INSTALL_APP}/")
  file(REMOVE_RECURSE "${LUMEXA_INSTALL_APP}")
endif()

# The manifest names the files without DESTDIR; the install's own is used unless another is given.
set(destdir "${LUMEXA_INSTALL_DESTDIR}")
if(DEFINED ENV{DESTDIR} AND NOT "$ENV{DESTDIR}" STREQUAL "")
  set(destdir "$ENV{DESTDIR}")
endif()
file(STRINGS "${manifest}" files)
foreach(f IN LISTS files)
  set(f "${destdir}${f}")
  if(IS_SYMLINK "${f}" OR EXISTS "${f}")
    message(STATUS "Removing ${f}")
    file(REMOVE "${f}")
  endif()
endforeach()

# Deepest first, so a folder's subfolders are gone before it is looked at.
list(SORT LUMEXA_INSTALL_MADE ORDER DESCENDING)
foreach(folder IN LISTS LUMEXA_INSTALL_MADE)
  if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
    file(GLOB entries LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
    list(FILTER entries EXCLUDE REGEX "/\\.\\.?$")
    if(NOT entries)
      message(STATUS "Removing ${folder}/")
      file(REMOVE_RECURSE "${folder}")
    endif()
  endif()
endforeach()
file(REMOVE "${record}")
