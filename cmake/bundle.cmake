# Turns shell/bundle.json and shell/capabilities/*.json into compiled-in constants, and the
# splash files into Brotli streams embedded as byte arrays. Nothing is parsed at run time.

set(LUMEXA_GEN_DIR "${CMAKE_BINARY_DIR}/generated")
file(MAKE_DIRECTORY "${LUMEXA_GEN_DIR}/lumexa")
set(bundle_file "${CMAKE_SOURCE_DIR}/shell/bundle.json")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${bundle_file}")
file(READ "${bundle_file}" bundle)

function(bundle_get out)
  string(JSON value GET "${bundle}" ${ARGN})
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# C++ string literal of a text (the JSON texts here hold no control characters).
function(cxx_literal out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

bundle_get(product_name productName)
bundle_get(version version)
bundle_get(identifier identifier)
bundle_get(pkg_name package name)
bundle_get(pkg_authors package authors)
bundle_get(pkg_description package description)
bundle_get(pkg_short_name package shortName)
bundle_get(frontend_dist build frontendDist)
bundle_get(global_api app withGlobalApi)
bundle_get(default_dist distribution defaultBase)
bundle_get(webview2_page distribution webview2DownloadPage)
bundle_get(pubkey updater pubkey)
bundle_get(require_signed updater requireSignedVersion)
bundle_get(update_target updater target)
bundle_get(max_archive_bytes updater maxArchiveBytes)
if(NOT max_archive_bytes MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "bundle.json: updater.maxArchiveBytes ${max_archive_bytes} is not a positive byte count")
endif()
bundle_get(window_icon icon window)
set(updater_endpoint "${default_dist}/desktop/latest.json")
foreach(v product_name version identifier pkg_name pkg_authors pkg_description pkg_short_name
          default_dist webview2_page pubkey update_target updater_endpoint)
  cxx_literal(${v}_lit "${${v}}")
endforeach()
set(LUMEXA_VERSION "${version}")
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" _ "${version}")
if(NOT CMAKE_MATCH_0)
  message(FATAL_ERROR "bundle.json: version ${version} is not MAJOR.MINOR.PATCH")
endif()
set(version_major ${CMAKE_MATCH_1})
set(version_minor ${CMAKE_MATCH_2})
set(version_patch ${CMAKE_MATCH_3})

# Content security policy: its directives one by one; they are joined only where a page is
# served, where script-src gains the hash sources.
string(JSON csp_count LENGTH "${bundle}" app security csp)
set(csp_directives "")
math(EXPR last "${csp_count} - 1")
foreach(i RANGE ${last})
  string(JSON d GET "${bundle}" app security csp ${i})
  cxx_literal(d_lit "${d}")
  string(APPEND csp_directives "${d_lit}, ")
endforeach()

# Window entries.
string(JSON window_count LENGTH "${bundle}" app windows)
set(window_rows "")
math(EXPR last "${window_count} - 1")
foreach(i RANGE ${last})
  foreach(key label url title width height minWidth minHeight create visible dragDropEnabled)
    string(JSON w_${key} GET "${bundle}" app windows ${i} ${key})
  endforeach()
  foreach(key label url title)
    cxx_literal(w_${key} "${w_${key}}")
  endforeach()
  foreach(key create visible dragDropEnabled)
    if(w_${key})
      set(w_${key} true)
    else()
      set(w_${key} false)
    endif()
  endforeach()
  string(APPEND window_rows "    WindowEntry{${w_label}, ${w_url}, ${w_title}, ${w_width}, ${w_height}, ${w_minWidth}, ${w_minHeight}, ${w_create}, ${w_visible}, ${w_dragDropEnabled}},\n")
endforeach()

# Access rules: every enabled capability's allow permissions become command grants.
string(JSON cap_count LENGTH "${bundle}" app security capabilities)
set(grant_rows "")
set(capability_names "")
math(EXPR last "${cap_count} - 1")
foreach(i RANGE ${last})
  string(JSON cap_name GET "${bundle}" app security capabilities ${i})
  set(cap_file "${CMAKE_SOURCE_DIR}/shell/capabilities/${cap_name}.json")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${cap_file}")
  file(READ "${cap_file}" cap)
  string(JSON cap_local GET "${cap}" local)
  if(cap_local)
    set(cap_local true)
  else()
    set(cap_local false)
  endif()
  cxx_literal(cap_lit "${cap_name}")
  string(APPEND capability_names "${cap_lit}, ")
  string(JSON perm_count LENGTH "${cap}" permissions)
  string(JSON win_count LENGTH "${cap}" windows)
  math(EXPR plast "${perm_count} - 1")
  math(EXPR wlast "${win_count} - 1")
  foreach(p RANGE ${plast})
    string(JSON perm GET "${cap}" permissions ${p})
    if(NOT perm MATCHES "^allow-(.+)$")
      message(FATAL_ERROR "${cap_file}: only allow- permissions are known, not ${perm}")
    endif()
    string(REPLACE "-" "_" command "${CMAKE_MATCH_1}")
    cxx_literal(command_lit "${command}")
    foreach(w RANGE ${wlast})
      string(JSON win GET "${cap}" windows ${w})
      cxx_literal(win_lit "${win}")
      string(APPEND grant_rows "    CommandGrant{${command_lit}, ${cap_local}, ${win_lit}},\n")
    endforeach()
  endforeach()
endforeach()

if(global_api)
  set(global_api true)
else()
  set(global_api false)
endif()
if(require_signed)
  set(require_signed true)
else()
  set(require_signed false)
endif()

configure_file("${CMAKE_SOURCE_DIR}/cmake/bundle_config.hpp.in" "${LUMEXA_GEN_DIR}/lumexa/bundle_config.hpp" @ONLY)

# Embedded pages: Brotli streams of the splash files and the hash source of splash.js.
set(splash_dir "${CMAKE_SOURCE_DIR}/shell/${frontend_dist}")
get_filename_component(splash_dir "${splash_dir}" ABSOLUTE)
set(LUMEXA_SPLASH_DIR "${splash_dir}")
find_program(BROTLI_TOOL brotli REQUIRED)
set(page_names index.html splash.css splash.js)
set(compressed "")
set(page_sources "")
foreach(page ${page_names})
  set(src "${splash_dir}/${page}")
  set(out "${LUMEXA_GEN_DIR}/pages/${page}.br")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${LUMEXA_GEN_DIR}/pages"
    COMMAND "${BROTLI_TOOL}" --quality=11 --force --output=${out} ${src}
    DEPENDS "${src}"
    COMMENT "Compressing ${page}"
    VERBATIM)
  list(APPEND compressed "${out}")
  list(APPEND page_sources "${src}")
endforeach()
set(LUMEXA_EMBEDDED_CPP "${LUMEXA_GEN_DIR}/embedded_pages.cpp")
add_custom_command(
  OUTPUT "${LUMEXA_GEN_DIR}/embedded_pages.cpp"
  COMMAND ${CMAKE_COMMAND} -DGEN_DIR=${LUMEXA_GEN_DIR} -DSPLASH_DIR=${splash_dir}
          -DPAGES=index.html,splash.css,splash.js
          -P "${CMAKE_SOURCE_DIR}/cmake/embed.cmake"
  DEPENDS ${compressed} ${page_sources} "${CMAKE_SOURCE_DIR}/cmake/embed.cmake"
  COMMENT "Embedding the splash pages"
  VERBATIM)

# The window icon: raw 32 x 32 RGBA pixels.
set(icon_file "${CMAKE_SOURCE_DIR}/shell/${window_icon}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${icon_file}")
file(SIZE "${icon_file}" icon_size)
if(NOT icon_size EQUAL 4096)
  message(FATAL_ERROR "${icon_file}: a 32 x 32 RGBA icon has 4096 bytes, not ${icon_size}")
endif()
file(READ "${icon_file}" icon_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," icon_bytes "${icon_hex}")
# The icon files, so that the window also has its icon at their sizes (the window system picks
# the one that fits a task switcher or a dock).
string(JSON icon_file_count LENGTH "${bundle}" icon files)
set(icon_arrays "")
set(icon_entries "")
math(EXPR last_icon "${icon_file_count} - 1")
foreach(i RANGE ${last_icon})
  string(JSON file GET "${bundle}" icon files ${i})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/shell/${file}")
  file(READ "${CMAKE_SOURCE_DIR}/shell/${file}" png_hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," png_bytes "${png_hex}")
  string(APPEND icon_arrays "const unsigned char icon_file_${i}[] = {${png_bytes}};\n")
  string(APPEND icon_entries "{icon_file_${i}, sizeof icon_file_${i}},")
endforeach()
file(WRITE "${LUMEXA_GEN_DIR}/window_icon.cpp.tmp"
  "// generated from ${window_icon} and the bundle's icon files\n#include \"lumexa/bundle_config.hpp\"\n"
  "namespace lumexa::bundle {\nconst unsigned char window_icon_rgba[4096] = {${icon_bytes}};\n"
  "namespace {\n${icon_arrays}}\n"
  "const IconFile icon_files[] = {${icon_entries}};\n"
  "const std::size_t icon_file_count = ${icon_file_count};\n}\n")
file(COPY_FILE "${LUMEXA_GEN_DIR}/window_icon.cpp.tmp" "${LUMEXA_GEN_DIR}/window_icon.cpp" ONLY_IF_DIFFERENT)
set(LUMEXA_ICON_CPP "${LUMEXA_GEN_DIR}/window_icon.cpp")
