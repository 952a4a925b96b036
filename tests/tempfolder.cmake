# The tests' temporary folder (TMPDIR while they run). STEP=prepare makes it empty before the
# tests (and RUNTIME, when given, a runtime folder for Qt); STEP=check, after them, fails naming whatever a test left in it, then empties it.
#   cmake -DFOLDER=<folder> -DSTEP=prepare|check -P tests/tempfolder.cmake
cmake_policy(VERSION 3.25)
if(NOT FOLDER OR NOT STEP)
  message(FATAL_ERROR "FOLDER and STEP must be set")
endif()
if(STEP STREQUAL "prepare")
  file(REMOVE_RECURSE "${FOLDER}")
  file(MAKE_DIRECTORY "${FOLDER}")
  # As /tmp: a test that runs itself again as another user makes its folders there too.
  execute_process(COMMAND chmod 1777 "${FOLDER}")
  if(RUNTIME)
    # A runtime folder is the user's alone.
    file(MAKE_DIRECTORY "${RUNTIME}")
    file(CHMOD "${RUNTIME}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endif()
  return()
endif()
file(GLOB left LIST_DIRECTORIES true RELATIVE "${FOLDER}" "${FOLDER}/*" "${FOLDER}/.*")
list(REMOVE_ITEM left "." "..")
# Qt's runtime folder for a user without one of their own (a test that runs itself again as
# another user): Qt's, not a test's file.
list(FILTER left EXCLUDE REGEX "^runtime-[a-z0-9_-]+$")
file(REMOVE_RECURSE "${FOLDER}")
if(left)
  list(JOIN left "\n  " text)
  message(FATAL_ERROR "The tests left in their temporary folder ${FOLDER}:\n  ${text}")
endif()
message(STATUS "The tests left their temporary folder empty")
