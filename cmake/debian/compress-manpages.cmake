# Run by CPack once every component is staged: Debian ships manual pages
# compressed with gzip -9n (no name, no timestamp), whatever rule installed them.
file(GLOB_RECURSE pages LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(page ${pages})
  if(NOT IS_SYMLINK "${page}" AND page MATCHES "/share/man/(.+/)?man[0-9][^/]*/[^/]+\\.[0-9][a-z]*$")
    execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip failed on ${page}")
    endif()
  endif()
endforeach()
