# Part of an install and of the uninstall: an icon theme's cache, once there, is all that
# icon lookups read, so an icon added or removed after it was built stays unseen (or is
# still shown) until it is rebuilt. A theme folder without a cache is left without one.
#
# Needs `root` (DESTDIR and prefix), LUMEXA_ICON_FOLDER and LUMEXA_ICON_CACHE_TOOL.

set(theme "${root}/${LUMEXA_ICON_FOLDER}")
if(EXISTS "${theme}/icon-theme.cache")
  if(NOT LUMEXA_ICON_CACHE_TOOL)
    find_program(LUMEXA_ICON_CACHE_TOOL gtk-update-icon-cache)
  endif()
  if(LUMEXA_ICON_CACHE_TOOL)
    # --ignore-theme-index: a user's own hicolor folder has no index.theme.
    execute_process(COMMAND "${LUMEXA_ICON_CACHE_TOOL}" --quiet --force --ignore-theme-index "${theme}"
                    RESULT_VARIABLE refreshed)
    if(NOT refreshed EQUAL 0)
      message(WARNING "gtk-update-icon-cache could not refresh ${theme}/icon-theme.cache")
    else()
      # Written anew under the installer's umask; every user's icon lookup reads it.
      file(CHMOD "${theme}/icon-theme.cache" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  else()
    message(WARNING "${theme}/icon-theme.cache is stale: gtk-update-icon-cache is not installed")
  endif()
endif()
