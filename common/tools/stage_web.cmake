# Copies the page into the build tree: app.js through configure_file(@ONLY),
# every other file unchanged. Run with -DSOURCE_DIR -DSTAGE_DIR -DFILES
# (relative paths joined by "|") -DTAMBER_DEFAULT_API_BASE.
file(REMOVE_RECURSE ${STAGE_DIR})
file(MAKE_DIRECTORY ${STAGE_DIR})
string(REPLACE "|" ";" files "${FILES}")
foreach(rel ${files})
  if(NOT EXISTS ${SOURCE_DIR}/${rel})
    continue()  # removed since the last configure; the glob catches up
  endif()
  get_filename_component(parent ${STAGE_DIR}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(rel STREQUAL "app.js")
    configure_file(${SOURCE_DIR}/${rel} ${STAGE_DIR}/${rel} @ONLY)
  else()
    file(COPY_FILE ${SOURCE_DIR}/${rel} ${STAGE_DIR}/${rel})
  endif()
endforeach()
