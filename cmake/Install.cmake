# `cmake --install` and the Debian package (`cpack -G DEB`): the program as a packaged desktop
# program. The desktop program and, in its resource folder bundled-resources, the backend
# (backend-bundle/main/main), the data seed folder and the env template; the interface is inside
# the program. The desktop entry (the handler of halvo-phone:// addresses) and the icon go where
# the desktop finds them.
include(GNUInstallDirs)
# A program's private folder, as Debian places them (not the multiarch library folder).
set(HALVO_APP_DIR lib/halvo-phone)
set(HALVO_RESOURCES ${HALVO_APP_DIR}/bundled-resources)

install(TARGETS halvo-phone RUNTIME DESTINATION ${HALVO_APP_DIR})
install(TARGETS main RUNTIME DESTINATION ${HALVO_RESOURCES}/backend-bundle/main)
# The PDF module beside it, where the backend looks first (backend/vexo/skills/office/pdf_ops.cpp).
install(TARGETS halvo_pdf_ops LIBRARY DESTINATION ${HALVO_RESOURCES}/backend-bundle/main)
install(FILES ${PROJECT_SOURCE_DIR}/desktop-config/env-template
        DESTINATION ${HALVO_RESOURCES} RENAME .env.electron)
install(DIRECTORY DESTINATION ${HALVO_RESOURCES}/data)
install(FILES ${PROJECT_SOURCE_DIR}/desktop-config/icons/halvo-phone.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
# The command on the path, and the entry that starts it, written for the prefix installed into.
install(CODE "set(HALVO_ENTRY_TEMPLATE \"${PROJECT_SOURCE_DIR}/desktop-config/halvo-phone.desktop.in\")
set(HALVO_APP_DIR \"${HALVO_APP_DIR}\")
set(HALVO_BIN_DIR \"${CMAKE_INSTALL_BINDIR}\")
set(HALVO_APPS_DIR \"${CMAKE_INSTALL_DATADIR}/applications\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install-entry.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvo-phone)
set(CPACK_PACKAGE_VENDOR "Halvo Zadaz")
set(CPACK_PACKAGE_CONTACT "Halvo Zadaz <support@halvo.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Call listener and personal assistant")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The libraries' packages as dpkg-shlibdeps finds them, and what the program needs at run time
# that no library link shows (the wake word's acoustic model).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-color-emoji, xdg-utils, lsof, pocketsphinx-en-us")
include(CPack)
