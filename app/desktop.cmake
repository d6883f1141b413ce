# The desktop entry that makes the program the handler of corvelle: links (Exec=… %u), installed with the
# program by `cmake --install`; the desktop's MIME cache is refreshed when update-desktop-database exists.
# scripts/run installs the same entry for the build's own program into $XDG_DATA_HOME/applications.
include(GNUInstallDirs)
set(CORVELLE_DESKTOP_FILE ${CORVELLE_APP_ID}.desktop)
set(CORVELLE_DESKTOP_EXEC ${CMAKE_INSTALL_FULL_BINDIR}/corvelle)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/desktop/app.corvelle.desktop.desktop.in
               ${CMAKE_CURRENT_BINARY_DIR}/desktop/${CORVELLE_DESKTOP_FILE} @ONLY)
install(TARGETS corvelle RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/desktop/${CORVELLE_DESKTOP_FILE}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(CODE "
  find_program(UPDATE_DESKTOP_DATABASE update-desktop-database)
  if(UPDATE_DESKTOP_DATABASE AND \"\$ENV{DESTDIR}\" STREQUAL \"\")
    execute_process(COMMAND \${UPDATE_DESKTOP_DATABASE} -q \"${CMAKE_INSTALL_FULL_DATADIR}/applications\")
  endif()
")
# What software centres read about the program (AppStream), and its manual page.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/desktop/${CORVELLE_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/desktop/corvelle.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The icon in the hicolor theme (icons.cmake); the theme's cache is refreshed like the MIME cache.
install(DIRECTORY ${CORVELLE_ICON_THEME_DIR} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(CODE "
  find_program(GTK_UPDATE_ICON_CACHE gtk-update-icon-cache)
  if(GTK_UPDATE_ICON_CACHE AND \"\$ENV{DESTDIR}\" STREQUAL \"\" AND EXISTS \"${CMAKE_INSTALL_FULL_DATADIR}/icons/hicolor/index.theme\")
    execute_process(COMMAND \${GTK_UPDATE_ICON_CACHE} -q -t \"${CMAKE_INSTALL_FULL_DATADIR}/icons/hicolor\")
  endif()
")
