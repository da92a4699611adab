# Run by CTest when it starts (see ravik_test): lists the test cases of one GoogleTest executable
# and adds a CTest test for every group of at most SHARD cases of one suite. A sanitized test
# process costs most of a second to start and end, so running each case on its own spent more
# time starting processes than testing; groups stay small so that a slow suite still spreads
# over the cores.
# Suites matching SERIAL (calls with real-time media, whose checks need the processor on time)
# run while nothing else does.
# In: EXE, NAME, OUT, SHARD, TIMEOUT (seconds per case), ENVIRONMENT, LABELS, SERIAL, SETTINGS (the
# file that sets them).
# The list is made again when the executable, these settings or this script changed.
if(EXISTS "${OUT}" AND NOT "${EXE}" IS_NEWER_THAN "${OUT}" AND NOT "${SETTINGS}" IS_NEWER_THAN "${OUT}"
   AND NOT "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${OUT}")
  include("${OUT}")
  return()
endif()

set(_script "")
if(NOT EXISTS "${EXE}")
  # Not built: one test that fails, so the gap shows instead of passing quietly.
  string(APPEND _script "add_test(\"${NAME}:NOT_BUILT\" \"${EXE}\")\n")
  file(WRITE "${OUT}" "${_script}")
  include("${OUT}")
  return()
endif()
execute_process(COMMAND "${EXE}" --gtest_list_tests OUTPUT_VARIABLE _list ERROR_VARIABLE _err
                RESULT_VARIABLE _rc TIMEOUT 120)
if(NOT _rc EQUAL 0)
  string(APPEND _script "add_test(\"${NAME}:LISTING_FAILED\" \"${EXE}\" --gtest_list_tests)\n")
  file(WRITE "${OUT}" "${_script}")
  include("${OUT}")
  return()
endif()

# Semicolons (in parameter descriptions) would split CMake's list of lines.
string(REPLACE ";" "," _list "${_list}")
string(REPLACE "\n" ";" _lines "${_list}")
set(_suite "")
set(_cases "")
set(_shard 0)

function(_ravik_flush)
  if(_suite STREQUAL "" OR _cases STREQUAL "")
    return()
  endif()
  list(LENGTH _cases _count)
  list(TRANSFORM _cases PREPEND "${_suite}.")
  list(JOIN _cases ":" _filter)
  math(EXPR _timeout "${TIMEOUT} * ${_count}")
  if(_shard EQUAL 0 AND _last)
    set(_name "${NAME}:${_suite}")
  else()
    math(EXPR _n "${_shard} + 1")
    set(_name "${NAME}:${_suite}/${_n}")
  endif()
  string(APPEND _script "add_test(\"${_name}\" \"${EXE}\" \"--gtest_filter=${_filter}\")\n"
         "set_tests_properties(\"${_name}\" PROPERTIES TIMEOUT ${_timeout} ENVIRONMENT \"${ENVIRONMENT}\""
         " LABELS \"${LABELS}\"")
  if(NOT SERIAL STREQUAL "" AND _suite MATCHES "^(${SERIAL})$")
    string(APPEND _script " RUN_SERIAL TRUE")
  endif()
  string(APPEND _script ")\n")
  set(_script "${_script}" PARENT_SCOPE)
endfunction()

foreach(_line IN LISTS _lines)
  if(_line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(_last TRUE)
    _ravik_flush()
    set(_suite "${CMAKE_MATCH_1}")
    set(_cases "")
    set(_shard 0)
  elseif(_line MATCHES "^  ([^ ]+)")
    list(APPEND _cases "${CMAKE_MATCH_1}")
    list(LENGTH _cases _count)
    if(_count EQUAL SHARD)
      set(_last FALSE)
      _ravik_flush()
      set(_cases "")
      math(EXPR _shard "${_shard} + 1")
    endif()
  endif()
endforeach()
set(_last TRUE)
_ravik_flush()

file(WRITE "${OUT}" "${_script}")
include("${OUT}")
