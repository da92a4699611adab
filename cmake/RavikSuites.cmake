# Run by CTest when it starts (see ravik_test): lists the test cases of one GoogleTest executable
# and adds a CTest test for every group of at most SHARD cases. A sanitized test process costs
# a second or more to start and end (the window's tests also build their font atlas, and the
# leak check at exit scans the whole heap), so a group holds several suites; groups stay small
# enough that the run still spreads over the cores.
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

# The suites in listing order, each with its cases in _cases_<n>.
set(_suites "")
set(_n -1)
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    math(EXPR _n "${_n} + 1")
    list(APPEND _suites "${CMAKE_MATCH_1}")
    set(_cases_${_n} "")
  elseif(_line MATCHES "^  ([^ ]+)" AND _n GREATER_EQUAL 0)
    list(APPEND _cases_${_n} "${CMAKE_MATCH_1}")
  endif()
endforeach()

# One CTest test: the gtest filter PATTERNS (a list), COUNT cases, named NAME.
function(_ravik_group NAME PATTERNS COUNT SERIAL_GROUP)
  list(JOIN PATTERNS ":" _filter)
  math(EXPR _timeout "${TIMEOUT} * ${COUNT}")
  string(APPEND _script "add_test(\"${NAME}\" \"${EXE}\" \"--gtest_filter=${_filter}\")\n"
         "set_tests_properties(\"${NAME}\" PROPERTIES TIMEOUT ${_timeout} ENVIRONMENT \"${ENVIRONMENT}\""
         " LABELS \"${LABELS}\"")
  if(SERIAL_GROUP)
    string(APPEND _script " RUN_SERIAL TRUE")
  endif()
  string(APPEND _script ")\n")
  set(_script "${_script}" PARENT_SCOPE)
endfunction()

# The cases, in listing order, are cut into groups of SHARD, which may span suites; a serial
# suite's cases are cut into groups of their own.
set(_pending "")
set(_pending_suites "")
# Ends the group gathered in _pending (full case names; their suites in _pending_suites).
macro(_ravik_flush_pending SERIAL_GROUP)
  list(LENGTH _pending _pending_count)
  if(_pending_count GREATER 0)
    list(GET _pending_suites 0 _first)
    list(GET _pending_suites -1 _last)
    if(_first STREQUAL _last)
      set(_name "${NAME}:${_first}")
      # CTest reads every executable's list into one scope: the count is kept per executable.
      set(_seen "_seen_${NAME}_${_first}")
      if(DEFINED ${_seen})
        math(EXPR ${_seen} "${${_seen}} + 1")
        set(_name "${_name}/${${_seen}}")
      else()
        set(${_seen} 1)
      endif()
    else()
      set(_name "${NAME}:${_first}..${_last}")
    endif()
    _ravik_group("${_name}" "${_pending}" ${_pending_count} ${SERIAL_GROUP})
  endif()
  set(_pending "")
  set(_pending_suites "")
endmacro()

set(_i 0)
foreach(_suite IN LISTS _suites)
  set(_cases "${_cases_${_i}}")
  math(EXPR _i "${_i} + 1")
  set(_serial FALSE)
  if(NOT SERIAL STREQUAL "" AND _suite MATCHES "^(${SERIAL})$")
    set(_serial TRUE)
    set(_kept_pending "${_pending}")
    set(_kept_suites "${_pending_suites}")
    set(_pending "")
    set(_pending_suites "")
  endif()
  foreach(_case IN LISTS _cases)
    list(APPEND _pending "${_suite}.${_case}")
    list(APPEND _pending_suites "${_suite}")
    list(LENGTH _pending _pending_count)
    if(_pending_count EQUAL SHARD)
      _ravik_flush_pending(${_serial})
    endif()
  endforeach()
  if(_serial)
    _ravik_flush_pending(TRUE)
    set(_pending "${_kept_pending}")
    set(_pending_suites "${_kept_suites}")
  endif()
endforeach()
_ravik_flush_pending(FALSE)

file(WRITE "${OUT}" "${_script}")
include("${OUT}")
