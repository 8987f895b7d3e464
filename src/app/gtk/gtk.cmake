# The desktop shell: GTK 3 window with WebKitGTK, AppIndicator tray, the
# embedded page, and the zelmorant-station executable. The core library does
# not link any of it.

pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xtst)
find_program(NODE_EXECUTABLE node REQUIRED)
find_program(NPM_EXECUTABLE npm REQUIRED)

set(ZELMORANT_PAGE_DIR ${CMAKE_SOURCE_DIR}/page)
set(ZELMORANT_PAGE_OUT ${CMAKE_BINARY_DIR}/page)
set(ZELMORANT_PAGE_DIST ${ZELMORANT_PAGE_OUT}/dist)
set(ZELMORANT_PAGE_ASSETS
  ${ZELMORANT_PAGE_DIST}/index.html
  ${ZELMORANT_PAGE_DIST}/assets/index-C6ByW0c9.js
  ${ZELMORANT_PAGE_DIST}/assets/index-FqxUbGg7.css)
set(ZELMORANT_ICON ${CMAKE_SOURCE_DIR}/data/icons/zelmorant-station.png)

# The page's packages, installed from the lock file when it changes or when
# they are missing (npm keeps its own record of an install in node_modules).
set(ZELMORANT_PAGE_INSTALLED ${ZELMORANT_PAGE_DIR}/node_modules/.package-lock.json)
add_custom_command(
  OUTPUT ${ZELMORANT_PAGE_INSTALLED}
  COMMAND ${NPM_EXECUTABLE} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${ZELMORANT_PAGE_DIR}
  DEPENDS ${ZELMORANT_PAGE_DIR}/package.json ${ZELMORANT_PAGE_DIR}/package-lock.json
  COMMENT "Installing the page's npm packages"
  VERBATIM)

file(GLOB_RECURSE _page_sources CONFIGURE_DEPENDS ${ZELMORANT_PAGE_DIR}/src/*)
add_custom_command(
  OUTPUT ${ZELMORANT_PAGE_ASSETS}
  COMMAND ${NODE_EXECUTABLE} node_modules/vite/bin/vite.js build
          --outDir ${ZELMORANT_PAGE_DIST} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${ZELMORANT_PAGE_DIR}
  DEPENDS ${ZELMORANT_PAGE_INSTALLED} ${_page_sources}
          ${ZELMORANT_PAGE_DIR}/index.html ${ZELMORANT_PAGE_DIR}/vite.config.js
  COMMENT "Building the station page"
  VERBATIM)

add_executable(zelmorant_embed_assets src/app/gtk/embed/embed_assets.cpp)
target_compile_options(zelmorant_embed_assets PRIVATE ${ZELMORANT_WARNINGS})
target_link_libraries(zelmorant_embed_assets PRIVATE zm_common PkgConfig::BROTLI stb)

add_custom_command(
  OUTPUT ${ZELMORANT_PAGE_OUT}/embedded_assets.cpp
  COMMAND zelmorant_embed_assets ${ZELMORANT_PAGE_OUT}/embedded_assets.cpp ${ZELMORANT_PAGE_DIST} ${ZELMORANT_ICON}
  DEPENDS zelmorant_embed_assets ${ZELMORANT_PAGE_ASSETS} ${ZELMORANT_ICON}
  COMMENT "Embedding the station page and icon"
  VERBATIM)

station_module(app/gtk DEPS common config db physical app
  LIBS PkgConfig::WEBKITGTK PkgConfig::GTK3 PkgConfig::APPINDICATOR PkgConfig::BROTLI
  WRAPPER tests/app/gtk/with-display)
target_sources(zm_app_gtk PRIVATE ${ZELMORANT_PAGE_OUT}/embedded_assets.cpp)

# station_module adds every module to the display-free core; the shell is
# not part of it.
get_target_property(_core_libs zelmorant_core INTERFACE_LINK_LIBRARIES)
list(REMOVE_ITEM _core_libs zm_app_gtk)
set_target_properties(zelmorant_core PROPERTIES INTERFACE_LINK_LIBRARIES "${_core_libs}")

add_executable(zelmorant-station src/main.cpp)
target_compile_options(zelmorant-station PRIVATE ${ZELMORANT_WARNINGS})
target_link_libraries(zelmorant-station PRIVATE zm_app_gtk)
set_target_properties(zelmorant-station PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

if(TARGET test_app_gtk)
  target_link_libraries(test_app_gtk PRIVATE PkgConfig::X11)
  target_compile_definitions(test_app_gtk PRIVATE
    ZELMORANT_STATION_BINARY="$<TARGET_FILE:zelmorant-station>"
    ZELMORANT_PAGE_DIST="${ZELMORANT_PAGE_DIST}"
    ZELMORANT_DESKTOP_ENTRY="${CMAKE_SOURCE_DIR}/data/zelmorant-station.desktop")
  add_dependencies(test_app_gtk zelmorant-station)
endif()
