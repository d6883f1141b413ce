# The application's icon: one drawing (icons/app.corvelle.desktop.svg) rendered by librsvg's rsvg-convert to
# the hicolor theme's PNG sizes, plus a one-colour variant for panels. The 256 px picture is also compiled into
# the program as a GResource, the window's icon when the icon theme does not know the name (a build-tree run).
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

# The name the theme, the desktop entry and the program know the icon by.
set(CORVELLE_ICON_NAME app.corvelle.desktop)
set(CORVELLE_ICON_SVG ${CMAKE_CURRENT_SOURCE_DIR}/icons/${CORVELLE_ICON_NAME}.svg)
set(CORVELLE_ICON_SYMBOLIC_SVG ${CMAKE_CURRENT_SOURCE_DIR}/icons/${CORVELLE_ICON_NAME}-symbolic.svg)
set(CORVELLE_ICON_SIZES 16 24 32 48 64 128 256 512)
# The theme as it is installed: hicolor/{N}x{N}/apps, hicolor/scalable/apps, hicolor/symbolic/apps.
set(CORVELLE_ICON_THEME_DIR ${CMAKE_CURRENT_BINARY_DIR}/icons/hicolor CACHE INTERNAL "")

set(icon_pngs)
foreach(size IN LISTS CORVELLE_ICON_SIZES)
  set(dir ${CORVELLE_ICON_THEME_DIR}/${size}x${size}/apps)
  set(png ${dir}/${CORVELLE_ICON_NAME}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --format png --output ${png} ${CORVELLE_ICON_SVG}
    DEPENDS ${CORVELLE_ICON_SVG}
    COMMENT "Icon ${size}x${size}"
    VERBATIM)
  list(APPEND icon_pngs ${png})
endforeach()
set(CORVELLE_ICON_PNG_256 ${CORVELLE_ICON_THEME_DIR}/256x256/apps/${CORVELLE_ICON_NAME}.png)

set(icon_svgs ${CORVELLE_ICON_THEME_DIR}/scalable/apps/${CORVELLE_ICON_NAME}.svg
              ${CORVELLE_ICON_THEME_DIR}/symbolic/apps/${CORVELLE_ICON_NAME}-symbolic.svg)
add_custom_command(
  OUTPUT ${icon_svgs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVELLE_ICON_THEME_DIR}/scalable/apps
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVELLE_ICON_THEME_DIR}/symbolic/apps
  COMMAND ${CMAKE_COMMAND} -E copy ${CORVELLE_ICON_SVG} ${CORVELLE_ICON_THEME_DIR}/scalable/apps/
  COMMAND ${CMAKE_COMMAND} -E copy ${CORVELLE_ICON_SYMBOLIC_SVG} ${CORVELLE_ICON_THEME_DIR}/symbolic/apps/
  DEPENDS ${CORVELLE_ICON_SVG} ${CORVELLE_ICON_SYMBOLIC_SVG}
  VERBATIM)
add_custom_target(icons ALL DEPENDS ${icon_pngs} ${icon_svgs})

# The embedded picture. Registered by hand (assets/icon.cpp): a constructor in a static library would be dropped.
set(icon_resource_xml ${CMAKE_CURRENT_BINARY_DIR}/icons/icon.gresource.xml)
set(icon_resource_c ${CMAKE_CURRENT_BINARY_DIR}/icons/icon_resource.c)
file(WRITE ${icon_resource_xml}.in
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/app/corvelle/desktop\">\n"
     "    <file alias=\"icon-256.png\">256x256/apps/${CORVELLE_ICON_NAME}.png</file>\n"
     "    <file alias=\"icon-32.png\">32x32/apps/${CORVELLE_ICON_NAME}.png</file>\n  </gresource>\n</gresources>\n")
configure_file(${icon_resource_xml}.in ${icon_resource_xml} COPYONLY)
add_custom_command(
  OUTPUT ${icon_resource_c}
  COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${CORVELLE_ICON_THEME_DIR} --generate-source --manual-register
          --c-name corvelle_icon --target=${icon_resource_c} ${icon_resource_xml}
  DEPENDS ${icon_resource_xml} ${CORVELLE_ICON_PNG_256} ${CORVELLE_ICON_THEME_DIR}/32x32/apps/${CORVELLE_ICON_NAME}.png
  COMMENT "Embedded icon"
  VERBATIM)
add_library(icon_resource STATIC ${icon_resource_c})
target_link_libraries(icon_resource PRIVATE PkgConfig::GTK3)
