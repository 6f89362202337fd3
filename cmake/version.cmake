# Writes OUT, the header that gives lumipatch its version and the commit it was built from;
# run at every build (cmake -P) so that the commit stays current, rewriting OUT only when it
# changes. Inputs: VERSION, SOURCE_DIR, OUT. Without git (a source tarball) the commit is
# "unknown".
set(_commit unknown)
find_program(_git git)
if(_git)
  execute_process(COMMAND ${_git} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE _head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _head MATCHES "^[0-9a-f]+$")
    set(_commit ${_head})
    # Tracked files changed since that commit: the build is not the commit's own.
    execute_process(COMMAND ${_git} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE _changes RESULT_VARIABLE _rc ERROR_QUIET)
    if(_rc EQUAL 0 AND NOT _changes STREQUAL "")
      string(APPEND _commit "-modified")
    endif()
  endif()
endif()
set(_text "// Generated at build time by cmake/version.cmake.\n#define LUMI_TOOL_VERSION \"${VERSION}\"\n#define LUMI_TOOL_COMMIT \"${_commit}\"\n")
set(_old "")
if(EXISTS ${OUT})
  file(READ ${OUT} _old)
endif()
if(NOT _old STREQUAL _text)
  file(WRITE ${OUT} "${_text}")
endif()
