# Part of an install (see install.cmake), run after every file is in place.
#
# CMake makes folders with the default folder permissions, less the umask: under umask 077
# they would be the installing user's alone, and a copy root installed for everyone could be
# started by no one else. The folders this install made get the permissions in full.
include("${root}/${LUMEXA_RECORD_FILE}")
foreach(folder IN LISTS LUMEXA_INSTALL_MADE)
  set(folder "$ENV{DESTDIR}${folder}")
  if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
    file(CHMOD "${folder}" DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
  endif()
endforeach()

include("${CMAKE_CURRENT_LIST_DIR}/icon_cache.cmake")
