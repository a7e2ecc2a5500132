# Installs the shell as a desktop application (`make install`, `make uninstall`), in the GNU
# layout below the prefix (GNUInstallDirs; the defaults shown):
#
#   lib/lumexa/                        the application folder: the executable and the marker
#                                      file naming the application id. The self-update swaps
#                                      this folder and nothing else.
#   bin/lumexa                         a relative symbolic link to the executable in it; it
#                                      stays valid across an update, which keeps the folder's name
#   share/applications/<id>.desktop
#   share/icons/hicolor/<size>/apps/<id>.png
#   share/dbus-1/services/<id>.service
#   share/lumexa/install-record.cmake  what the install put there and which folders it made,
#                                      so that any checkout can uninstall it (outside the
#                                      application folder, which an update replaces whole)
#
# The desktop entry, the service file and the record name the prefix, so they are written
# while installing: `cmake --install --prefix` gets them right without configuring again.
#
# Component "trial" installs the trial build in the same layout for the end-to-end tests; it
# is never part of a plain install.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND DEFINED ENV{HOME})
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local" CACHE PATH "Where `make install` puts the shell" FORCE)
endif()
include(GNUInstallDirs)
foreach(dir BINDIR LIBDIR DATADIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    message(FATAL_ERROR "CMAKE_INSTALL_${dir} must be relative to the prefix: the layout moves with it")
  endif()
endforeach()
# Folders the install makes are readable by everyone whatever the umask (install_finish.cmake),
# so that other users can start a copy installed for the whole system.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(LUMEXA_APP_FOLDER "${CMAKE_INSTALL_LIBDIR}/${pkg_short_name}")
set(LUMEXA_MARKER_NAME "${identifier}.app")
set(LUMEXA_RECORD_FOLDER "${CMAKE_INSTALL_DATADIR}/${pkg_short_name}")
set(LUMEXA_RECORD_FILE "${LUMEXA_RECORD_FOLDER}/install-record.cmake")
set(LUMEXA_ICON_FOLDER "${CMAKE_INSTALL_DATADIR}/icons/hicolor")
set(LUMEXA_INSTALL_GEN "${CMAKE_BINARY_DIR}/install")
# 48 x 48 is the size every desktop's icon themes expect an application to have.
set(LUMEXA_ICON_SIZES 32 48 128 256)
set(LUMEXA_ICON_32 "${CMAKE_SOURCE_DIR}/shell/icons/32x32.png")
set(LUMEXA_ICON_48 "${CMAKE_SOURCE_DIR}/shell/icons/48x48.png")
set(LUMEXA_ICON_128 "${CMAKE_SOURCE_DIR}/shell/icons/128x128.png")
set(LUMEXA_ICON_256 "${CMAKE_SOURCE_DIR}/shell/icons/128x128@2x.png")

# Every file the install puts outside the application folder, and every folder it writes
# into, parents first; those it has to make are recorded so that the uninstall removes them
# again, and only them.
set(LUMEXA_INSTALL_FILES
  "${CMAKE_INSTALL_BINDIR}/lumexa" "${CMAKE_INSTALL_DATADIR}/applications/${identifier}.desktop"
  "${CMAKE_INSTALL_DATADIR}/dbus-1/services/${identifier}.service" "${LUMEXA_RECORD_FILE}")
set(LUMEXA_INSTALL_FOLDERS "${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_DATADIR}/applications"
  "${LUMEXA_ICON_FOLDER}" "${CMAKE_INSTALL_DATADIR}/dbus-1/services" "${LUMEXA_RECORD_FOLDER}")
foreach(size ${LUMEXA_ICON_SIZES})
  list(APPEND LUMEXA_INSTALL_FILES "${LUMEXA_ICON_FOLDER}/${size}x${size}/apps/${identifier}.png")
  list(APPEND LUMEXA_INSTALL_FOLDERS "${LUMEXA_ICON_FOLDER}/${size}x${size}/apps")
endforeach()
list(APPEND LUMEXA_INSTALL_FOLDERS "${LUMEXA_APP_FOLDER}/opener")
set(folders "")
foreach(folder IN LISTS LUMEXA_INSTALL_FOLDERS)
  while(folder AND NOT folder STREQUAL ".")
    list(APPEND folders "${folder}")
    get_filename_component(folder "${folder}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES folders)
list(SORT folders)
set(LUMEXA_INSTALL_FOLDERS "${folders}")

# The marker: the updater swaps a folder only when it holds this file naming the application.
file(MAKE_DIRECTORY "${LUMEXA_INSTALL_GEN}/bin")
file(WRITE "${LUMEXA_INSTALL_GEN}/${LUMEXA_MARKER_NAME}.tmp" "${identifier}\n")
file(COPY_FILE "${LUMEXA_INSTALL_GEN}/${LUMEXA_MARKER_NAME}.tmp" "${LUMEXA_INSTALL_GEN}/${LUMEXA_MARKER_NAME}"
     ONLY_IF_DIFFERENT)
# Relative, so that it also holds under DESTDIR and in a prefix that is moved.
file(RELATIVE_PATH LUMEXA_BIN_TO_APP "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${LUMEXA_APP_FOLDER}/lumexa")
file(CREATE_LINK "${LUMEXA_BIN_TO_APP}" "${LUMEXA_INSTALL_GEN}/bin/lumexa" SYMBOLIC)

find_program(LUMEXA_ICON_CACHE_TOOL gtk-update-icon-cache)

# lumexa_install_layout(COMPONENT TARGET target | PROGRAM file [EXCLUDE_FROM_ALL]): the
# executable, installed as "lumexa" in the application folder, and everything around it.
function(lumexa_install_layout component kind executable)
  set(gen "${LUMEXA_INSTALL_GEN}/${component}")
  set(layout "
    set(LUMEXA_GEN [==[${gen}]==])
    set(LUMEXA_RECORD_FILE [==[${LUMEXA_RECORD_FILE}]==])
    set(LUMEXA_INSTALL_FILES [==[${LUMEXA_INSTALL_FILES}]==])
    set(LUMEXA_INSTALL_FOLDERS [==[${LUMEXA_INSTALL_FOLDERS}]==])
    set(LUMEXA_APP_FOLDER [==[${LUMEXA_APP_FOLDER}]==])
    set(LUMEXA_BIN_FOLDER [==[${CMAKE_INSTALL_BINDIR}]==])
    set(LUMEXA_MARKER_NAME [==[${LUMEXA_MARKER_NAME}]==])
    set(LUMEXA_ICON_FOLDER [==[${LUMEXA_ICON_FOLDER}]==])
    set(LUMEXA_ICON_CACHE_TOOL [==[${LUMEXA_ICON_CACHE_TOOL}]==])")
  # Runs first: which of the folders are new, the record, and the texts that name the prefix.
  install(CODE "${layout}
    set(LUMEXA_TEMPLATES [==[${CMAKE_SOURCE_DIR}/shell/linux]==])
    set(identifier [==[${identifier}]==])
    set(product_name [==[${product_name}]==])
    set(pkg_description [==[${pkg_description}]==])
    include([==[${CMAKE_SOURCE_DIR}/cmake/install_texts.cmake]==])
  " COMPONENT ${component} ${ARGN})

  if(kind STREQUAL "TARGET")
    # As a target, so that `cmake --install --strip` strips it.
    install(TARGETS ${executable} RUNTIME DESTINATION "${LUMEXA_APP_FOLDER}" COMPONENT ${component} ${ARGN})
  else()
    install(PROGRAMS "${executable}" DESTINATION "${LUMEXA_APP_FOLDER}" RENAME lumexa COMPONENT ${component} ${ARGN})
  endif()
  install(FILES "${LUMEXA_INSTALL_GEN}/${LUMEXA_MARKER_NAME}" DESTINATION "${LUMEXA_APP_FOLDER}"
          COMPONENT ${component} ${ARGN})
  install(PROGRAMS "${CMAKE_SOURCE_DIR}/shell/opener/xdg-open" DESTINATION "${LUMEXA_APP_FOLDER}/opener"
          COMPONENT ${component} ${ARGN})
  install(FILES "${LUMEXA_INSTALL_GEN}/bin/lumexa" DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT ${component} ${ARGN})
  install(FILES "${gen}/${identifier}.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications"
          COMPONENT ${component} ${ARGN})
  install(FILES "${gen}/${identifier}.service" DESTINATION "${CMAKE_INSTALL_DATADIR}/dbus-1/services"
          COMPONENT ${component} ${ARGN})
  foreach(size ${LUMEXA_ICON_SIZES})
    install(FILES "${LUMEXA_ICON_${size}}" DESTINATION "${LUMEXA_ICON_FOLDER}/${size}x${size}/apps"
            RENAME "${identifier}.png" COMPONENT ${component} ${ARGN})
  endforeach()
  install(FILES "${gen}/install-record.cmake" DESTINATION "${LUMEXA_RECORD_FOLDER}" COMPONENT ${component} ${ARGN})
  # Runs last: the made folders' permissions, the icon theme's cache.
  install(CODE "${layout}
    set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    include([==[${CMAKE_SOURCE_DIR}/cmake/install_finish.cmake]==])
  " COMPONENT ${component} ${ARGN})
endfunction()

lumexa_install_layout(app TARGET lumexa)
if(TARGET lumexa_trial)
  lumexa_install_layout(trial PROGRAM "$<TARGET_FILE:lumexa_trial>" EXCLUDE_FROM_ALL)
endif()

add_custom_target(uninstall
  COMMAND "${CMAKE_COMMAND}" "-DPREFIX=${CMAKE_INSTALL_PREFIX}" "-DRECORD=${LUMEXA_RECORD_FILE}"
          -P "${CMAKE_SOURCE_DIR}/cmake/uninstall.cmake"
  COMMENT "Removing what the install put in place"
  VERBATIM)
