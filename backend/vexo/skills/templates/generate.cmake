# Turns one template set (the files of SET_DIR, in the order of LIST_FILE) into the entries of
# an ordered map for C++: {"relative/path", R"vexo_template(…)vexo_template"},
# Run by the build: cmake -DSET_DIR=… -DLIST_FILE=… -DOUT=… -P generate.cmake
file(STRINGS "${LIST_FILE}" paths)
set(text "// Generated from ${SET_DIR} by generate.cmake; edit the template files instead.\n")
foreach(path IN LISTS paths)
  file(READ "${SET_DIR}/${path}" content)
  string(FIND "${content}" ")vexo_template\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} holds the raw-string delimiter")
  endif()
  string(APPEND text "{\"${path}\", R\"vexo_template(${content})vexo_template\"},\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
