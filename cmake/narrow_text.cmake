# Narrow text is Shift_JIS (code page 932) in every build. GCC converts the UTF-8 sources
# with -fexec-charset; compilers without that option (clang) compile copies of the sources
# in which narrow literals already hold the CP932 bytes as escapes (narrow_text.py).
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(lumi_escape_narrow_text target)
  get_target_property(_type ${target} TYPE)
  if(NOT _type MATCHES "STATIC_LIBRARY|EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY")
    return()
  endif()
  get_target_property(_srcs ${target} SOURCES)
  get_target_property(_srcdir ${target} SOURCE_DIR)
  set(_abs)
  foreach(_s ${_srcs})
    get_filename_component(_a ${_s} ABSOLUTE BASE_DIR ${_srcdir})
    if(_a MATCHES "\\.(cpp|cc|c)$" AND EXISTS ${_a})
      list(APPEND _abs ${_a})
      # an edit of a source configures again, which makes its copy again
      set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_a})
    endif()
  endforeach()
  if(NOT _abs)
    return()
  endif()
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/narrow_text.py --map ${CMAKE_SOURCE_DIR}
            ${CMAKE_BINARY_DIR}/narrow ${_abs}
    OUTPUT_VARIABLE _map RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot escape the narrow text of the sources of ${target}")
  endif()
  string(STRIP "${_map}" _map)
  string(REPLACE "\n" ";" _map "${_map}")
  set(_out)
  foreach(_s ${_srcs})
    get_filename_component(_a ${_s} ABSOLUTE BASE_DIR ${_srcdir})
    list(FIND _abs ${_a} _i)
    if(_i GREATER_EQUAL 0)
      list(GET _map ${_i} _new)
      if(NOT _new STREQUAL _a)
        get_filename_component(_dir ${_a} DIRECTORY)
        # the copy still finds the headers beside its original
        set_source_files_properties(${_new} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "-iquote;${_dir}")
        set(_a ${_new})
      endif()
    endif()
    list(APPEND _out ${_a})
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${_out})
endfunction()

# Headers are compiled as they are: none may hold non-ASCII narrow text.
function(lumi_check_narrow_headers)
  file(GLOB_RECURSE _headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/*.h)
  list(FILTER _headers EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/(build|tests)/")
  execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/narrow_text.py --check ${_headers}
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "narrow text check of the headers failed")
  endif()
endfunction()

# Applies the rewrite to every target defined in dir and below.
function(lumi_escape_narrow_text_in dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t ${_targets})
    lumi_escape_narrow_text(${_t})
  endforeach()
  get_property(_subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_d ${_subs})
    lumi_escape_narrow_text_in(${_d})
  endforeach()
endfunction()
