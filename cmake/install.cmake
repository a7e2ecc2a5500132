# Installs the shell as a desktop application of the user (`make install`, `make uninstall`):
#
#   PREFIX/lib/lumexa/                 the application folder: the executable and the marker
#                                      file naming the application id. The self-update swaps
#                                      this folder and nothing else.
#   PREFIX/bin/lumexa                  a symbolic link to the executable in it; it stays valid
#                                      across an update, which keeps the folder's name
#   PREFIX/share/applications/<id>.desktop
#   PREFIX/share/icons/hicolor/<size>/apps/<id>.png
#   PREFIX/share/dbus-1/services/<id>.service
#
# The desktop entry and the service file name the prefix, so they are written while
# installing: `cmake --install --prefix` gets them right without configuring again.
#
# Component "trial" installs the trial build in the same layout for the end-to-end tests; it
# is never part of a plain install.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND DEFINED ENV{HOME})
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local" CACHE PATH "Where `make install` puts the shell" FORCE)
endif()

set(LUMEXA_APP_FOLDER "lib/${pkg_short_name}")
set(LUMEXA_MARKER_NAME "${identifier}.app")
set(LUMEXA_INSTALL_GEN "${CMAKE_BINARY_DIR}/install")
# Every folder the install writes into, parents first; those it has to make are recorded so
# that the uninstall removes them again, and only them.
set(LUMEXA_INSTALL_FOLDERS
  lib "${LUMEXA_APP_FOLDER}" bin share share/applications share/icons share/icons/hicolor
  share/dbus-1 share/dbus-1/services)
set(LUMEXA_ICON_SIZES 32 128 256)
set(LUMEXA_ICON_32 "${CMAKE_SOURCE_DIR}/shell/icons/32x32.png")
set(LUMEXA_ICON_128 "${CMAKE_SOURCE_DIR}/shell/icons/128x128.png")
set(LUMEXA_ICON_256 "${CMAKE_SOURCE_DIR}/shell/icons/128x128@2x.png")
foreach(size ${LUMEXA_ICON_SIZES})
  list(APPEND LUMEXA_INSTALL_FOLDERS "share/icons/hicolor/${size}x${size}" "share/icons/hicolor/${size}x${size}/apps")
endforeach()

# The marker: the updater swaps a folder only when it holds this file naming the application.
file(MAKE_DIRECTORY "${LUMEXA_INSTALL_GEN}/bin")
file(WRITE "${LUMEXA_INSTALL_GEN}/${LUMEXA_MARKER_NAME}.tmp" "${identifier}\n")
file(COPY_FILE "${LUMEXA_INSTALL_GEN}/${LUMEXA_MARKER_NAME}.tmp" "${LUMEXA_INSTALL_GEN}/${LUMEXA_MARKER_NAME}"
     ONLY_IF_DIFFERENT)
# Relative, so that it also holds under DESTDIR and in a prefix that is moved.
file(CREATE_LINK "../${LUMEXA_APP_FOLDER}/lumexa" "${LUMEXA_INSTALL_GEN}/bin/lumexa" SYMBOLIC)

function(lumexa_install_layout component executable)
  set(gen "${LUMEXA_INSTALL_GEN}/${component}")
  set(record "${CMAKE_BINARY_DIR}/install_record_${component}.cmake")
  # Runs first: which of the folders are new, and the texts that name the prefix.
  install(CODE "
    set(LUMEXA_RECORD [==[${record}]==])
    set(LUMEXA_GEN [==[${gen}]==])
    set(LUMEXA_FOLDERS [==[${LUMEXA_INSTALL_FOLDERS}]==])
    set(LUMEXA_APP_FOLDER [==[${LUMEXA_APP_FOLDER}]==])
    set(LUMEXA_MARKER_NAME [==[${LUMEXA_MARKER_NAME}]==])
    set(LUMEXA_TEMPLATES [==[${CMAKE_SOURCE_DIR}/shell/linux]==])
    set(identifier [==[${identifier}]==])
    set(product_name [==[${product_name}]==])
    set(pkg_description [==[${pkg_description}]==])
    include([==[${CMAKE_SOURCE_DIR}/cmake/install_texts.cmake]==])
  " COMPONENT ${component} ${ARGN})

  install(PROGRAMS "${executable}" DESTINATION "${LUMEXA_APP_FOLDER}" RENAME lumexa COMPONENT ${component} ${ARGN})
  install(FILES "${LUMEXA_INSTALL_GEN}/${LUMEXA_MARKER_NAME}" DESTINATION "${LUMEXA_APP_FOLDER}"
          COMPONENT ${component} ${ARGN})
  install(FILES "${LUMEXA_INSTALL_GEN}/bin/lumexa" DESTINATION bin COMPONENT ${component} ${ARGN})
  install(FILES "${gen}/${identifier}.desktop" DESTINATION share/applications COMPONENT ${component} ${ARGN})
  install(FILES "${gen}/${identifier}.service" DESTINATION share/dbus-1/services COMPONENT ${component} ${ARGN})
  foreach(size ${LUMEXA_ICON_SIZES})
    install(FILES "${LUMEXA_ICON_${size}}" DESTINATION "share/icons/hicolor/${size}x${size}/apps"
            RENAME "${identifier}.png" COMPONENT ${component} ${ARGN})
  endforeach()
endfunction()

lumexa_install_layout(app "$<TARGET_FILE:lumexa>")
if(TARGET lumexa_trial)
  lumexa_install_layout(trial "$<TARGET_FILE:lumexa_trial>" EXCLUDE_FROM_ALL)
endif()

add_custom_target(uninstall
  COMMAND "${CMAKE_COMMAND}" -DBUILD_DIR=${CMAKE_BINARY_DIR} -P "${CMAKE_SOURCE_DIR}/cmake/uninstall.cmake"
  COMMENT "Removing what the install put in place"
  VERBATIM)
