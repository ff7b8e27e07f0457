# Run by `cmake --install` (see Install.cmake): the command on the path as a link to the program,
# and the desktop entry with that command's full path.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
file(MAKE_DIRECTORY "${root}/${HALVO_BIN_DIR}" "${root}/${HALVO_APPS_DIR}")
file(RELATIVE_PATH target "${CMAKE_INSTALL_PREFIX}/${HALVO_BIN_DIR}"
     "${CMAKE_INSTALL_PREFIX}/${HALVO_APP_DIR}/halvo-phone")
file(CREATE_LINK "${target}" "${root}/${HALVO_BIN_DIR}/halvo-phone" SYMBOLIC)
message(STATUS "Installing: ${root}/${HALVO_BIN_DIR}/halvo-phone -> ${target}")
file(READ "${HALVO_ENTRY_TEMPLATE}" entry)
string(REPLACE "@EXEC@" "\"${CMAKE_INSTALL_PREFIX}/${HALVO_BIN_DIR}/halvo-phone\"" entry "${entry}")
file(WRITE "${root}/${HALVO_APPS_DIR}/halvo-phone.desktop" "${entry}")
message(STATUS "Installing: ${root}/${HALVO_APPS_DIR}/halvo-phone.desktop")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${root}/${HALVO_BIN_DIR}/halvo-phone"
     "${root}/${HALVO_APPS_DIR}/halvo-phone.desktop")
