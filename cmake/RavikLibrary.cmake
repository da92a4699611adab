# Layers of the code base, lowest first. A layer may only depend on layers below it.
set(RAVIK_LAYERS base i18n common crypto wire net store rtc session voice backend gui_state gui_widgets
    gui_screens gui_shell)
# Layers that share a rank: neither may depend on the other.
set(RAVIK_LAYER_RANK_base 0)
set(RAVIK_LAYER_RANK_i18n 1)
set(RAVIK_LAYER_RANK_common 2)
set(RAVIK_LAYER_RANK_crypto 3)
set(RAVIK_LAYER_RANK_wire 4)
set(RAVIK_LAYER_RANK_net 5)
set(RAVIK_LAYER_RANK_store 5)
set(RAVIK_LAYER_RANK_rtc 5)
set(RAVIK_LAYER_RANK_session 6)
set(RAVIK_LAYER_RANK_voice 7)
set(RAVIK_LAYER_RANK_backend 8)
set(RAVIK_LAYER_RANK_gui_state 9)
set(RAVIK_LAYER_RANK_gui_widgets 10)
set(RAVIK_LAYER_RANK_gui_screens 11)
set(RAVIK_LAYER_RANK_gui_shell 12)
# The folder under src/ that holds each layer, as an include names it ("core/net/x.h").
set(RAVIK_INCLUDE_LAYER_base base)
set(RAVIK_INCLUDE_LAYER_i18n i18n)
set(RAVIK_INCLUDE_LAYER_common common)
set(RAVIK_INCLUDE_LAYER_crypto crypto)
set(RAVIK_INCLUDE_LAYER_core_wire wire)
set(RAVIK_INCLUDE_LAYER_core_net net)
set(RAVIK_INCLUDE_LAYER_core_store store)
set(RAVIK_INCLUDE_LAYER_core_rtc rtc)
set(RAVIK_INCLUDE_LAYER_core_session session)
set(RAVIK_INCLUDE_LAYER_core_voice voice)
set(RAVIK_INCLUDE_LAYER_gui_backend backend)
set(RAVIK_INCLUDE_LAYER_gui_state gui_state)
set(RAVIK_INCLUDE_LAYER_gui_widgets gui_widgets)
set(RAVIK_INCLUDE_LAYER_gui_screens gui_screens)
set(RAVIK_INCLUDE_LAYER_gui_shell gui_shell)

# ravik_check_includes(LAYER FILES...): every quoted include of FILES that names a layer's folder
# names LAYER itself or a layer below it. A header reached upwards compiles (every layer sees src/)
# and may even link, so the direction is checked on the includes, at configure time.
function(ravik_check_includes LAYER)
  set(_rank ${RAVIK_LAYER_RANK_${LAYER}})
  foreach(_file IN LISTS ARGN)
    file(STRINGS "${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(_line IN LISTS _includes)
      if(NOT _line MATCHES "\"((core|gui)/[a-z0-9_]+|[a-z0-9_]+)/")
        continue()
      endif()
      string(REPLACE "/" "_" _folder "${CMAKE_MATCH_1}")
      set(_other ${RAVIK_INCLUDE_LAYER_${_folder}})
      if(_other AND NOT _other STREQUAL LAYER AND NOT RAVIK_LAYER_RANK_${_other} LESS _rank)
        file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${_file}")
        string(STRIP "${_line}" _line)
        message(FATAL_ERROR "${_rel} (layer '${LAYER}') has '${_line}' of layer '${_other}', which is "
                            "not below it; includes point downwards only")
      endif()
    endforeach()
  endforeach()
endfunction()

# Our warnings and sanitizers; third-party headers come in as SYSTEM so they stay quiet.
add_library(ravik_warnings INTERFACE)
target_compile_options(ravik_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 with optimisation pairs Asio's coroutine-frame allocation (its own operator new over
  # aligned allocation) with the frame's matching operator delete as a mismatch; the pair is
  # Asio's and matches, in any coroutine that is inlined far enough.
  target_compile_options(ravik_warnings INTERFACE -Wno-mismatched-new-delete)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang with libstdc++ 12 hides std::expected unless it believes concepts are complete.
  target_compile_options(ravik_warnings INTERFACE -D__cpp_concepts=202002L -Wno-macro-redefined)
  # clang 16 may keep a thread-local variable's address across a coroutine's suspension, so a
  # coroutine resumed on another pool thread reads the first thread's copy. Asio's frame allocator
  # keeps its recycled blocks in one, and two threads then hand out one block (a double free under
  # ASan). With this, Asio reads its thread-specific state through a call each time. Every unit
  # that includes Asio must agree, so it is set for all of them.
  add_compile_definitions(BOOST_ASIO_DISABLE_THREAD_KEYWORD_EXTENSION)
endif()

if(RAVIK_SANITIZE)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12's flow analysis sees through sanitizer instrumentation poorly and reports
    # maybe-uninitialized inside the standard library (std::optional<std::string> moves, regex);
    # the un-instrumented builds keep the warning.
    target_compile_options(ravik_warnings INTERFACE -Wno-maybe-uninitialized)
  endif()
  list(JOIN RAVIK_SANITIZE "," _ravik_san)
  add_compile_options(-fsanitize=${_ravik_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_ravik_san})
endif()
# Layers off the media and cryptography paths: in a debug build (the ci preset's -O1 among them)
# they compile unoptimised, which halves their share of the build. Their code is requests,
# records, text and drawing, which no test waits on in real time, and the WebRTC layer's, which
# reads a few header bytes of each packet while GStreamer carries the media; the layers that
# encode, mix and seal media keep the build's flags, so calls keep their timing under the
# sanitizers.
set(RAVIK_UNOPTIMISED_LAYERS base i18n common wire net store rtc session backend gui_state gui_widgets
    gui_screens gui_shell)
# ravik_unoptimised(TARGET): TARGET compiles at -O0 in a debug build, whatever the build's level.
function(ravik_unoptimised TARGET)
  target_compile_options(${TARGET} PRIVATE $<$<CONFIG:Debug>:-O0>)
endfunction()
# ravik_keep_optimised(SOURCES...): units of an unoptimised layer that run over every pixel or
# sample keep the build's own level (the photo resampling is five times slower without it).
function(ravik_keep_optimised)
  string(REGEX MATCH "-O[0-3sg]" _level "${CMAKE_CXX_FLAGS_DEBUG}")
  if(_level)
    # A unit with options of its own leaves its unity batch.
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "$<$<CONFIG:Debug>:${_level}>")
  endif()
endfunction()
# The layers the fuzz targets read through carry libFuzzer's coverage; the other layers and the
# tests of a build that has fuzz targets carry none, so they compile and run as without them.
set(RAVIK_FUZZ_LAYERS base i18n common crypto wire)
# ravik_fuzzed_units(SOURCES...): the few units of another layer that a fuzz target reaches carry
# the coverage by themselves (each then leaves its unity batch); the coverage would cost the whole
# layer's batch about 40% more to compile, for code no fuzz target runs.
function(ravik_fuzzed_units)
  if(RAVIK_FUZZ)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
  endif()
endfunction()
if(RAVIK_FUZZ AND NOT RAVIK_SANITIZE)
  # Fuzz targets alone (the fuzz preset): the sanitizers fuzzing needs.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# ravik_precompile(TARGET KIND): the shared heavy headers of cmake/pch/KIND.h, compiled once per
# target (each target has its own flags, so one header is never reused across targets).
option(RAVIK_PCH "Precompile the shared heavy headers" ON)
set(RAVIK_PCH_LAYERS wire net session rtc backend)
option(RAVIK_UNITY_TESTS "Compile test executables as unity batches" ON)
# A sanitized process costs a second or more to start and end: many cases share one.
set(RAVIK_TEST_CASES_PER_PROCESS 24 CACHE STRING "Test cases run in one process")
# Calls with real-time media check timing and picture quality: they run while nothing else does.
set(RAVIK_SERIAL_TEST_SUITES "RoomTest|MeshRoomTest|BackendCalls" CACHE STRING
    "Test suites (a regular expression) that run alone")
option(RAVIK_UNITY "Compile the libraries as unity batches" ON)
# Batch sizes. Every unit of a batch shares one copy of what the batch instantiates (coroutine
# frames, GoogleTest, JSON readers), so larger batches mean less code generated in all; smaller
# ones rebuild less after an edit. The ci preset, which always builds from scratch, compiles each
# target as one batch (0), a few gigabytes each at most.
set(RAVIK_UNITY_BATCH_SIZE 8 CACHE STRING "Library units compiled together")
set(RAVIK_TEST_UNITY_BATCH_SIZE 6 CACHE STRING "Test units compiled together")
# A large batch needs several gigabytes to compile: ninja runs at most as many at once as the
# memory holds, whatever -j says.
cmake_host_system_information(RESULT _ravik_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR _ravik_batch_jobs "${_ravik_memory_mib} / 5000")
if(_ravik_batch_jobs LESS 1)
  set(_ravik_batch_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS ravik_batches=${_ravik_batch_jobs})
# ravik_unity(TARGET SIZE): the units of one target compiled SIZE at a time (0: all of them). Units of a layer
# instantiate the same templates (JSON readers, coroutine frames, fmt), and with sanitizers at
# -O1 generating that code again in every unit is most of the build.
function(ravik_unity TARGET SIZE)
  if(RAVIK_UNITY)
    set_target_properties(${TARGET} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${SIZE} JOB_POOL_COMPILE ravik_batches)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # As for the test batches below: g++ takes every unit of a batch but the first for a header.
      target_compile_options(${TARGET} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()
function(ravik_precompile TARGET KIND)
  if(RAVIK_PCH)
    target_precompile_headers(${TARGET} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/pch/${KIND}.h")
  endif()
endfunction()

# ravik_pch_target(NAME KIND LIBS...): an object library that only precompiles cmake/pch/KIND.h
# with the usage requirements of LIBS, for executables of the same flags to reuse (REUSE_FROM).
function(ravik_pch_target NAME KIND)
  set(_unit "${CMAKE_CURRENT_BINARY_DIR}/${NAME}.cpp")
  if(NOT EXISTS "${_unit}")
    file(WRITE "${_unit}" "")
  endif()
  add_library(${NAME} OBJECT "${_unit}")
  target_link_libraries(${NAME} PRIVATE ${ARGN})
  # SDL's flags define _REENTRANT for the window's executables, and a header compiled without a
  # macro the unit defines is not used: every reusing unit defines it too (glibc gives it no
  # meaning).
  target_compile_definitions(${NAME} PRIVATE _REENTRANT)
  ravik_precompile(${NAME} ${KIND})
endfunction()

# ravik_library(NAME layer SOURCES ... DEPS ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Defines ravik_<layer> with alias ravik::<layer>. DEPS are our own layers; a dependency on a
# layer of the same or a higher rank is refused at configure time.
function(ravik_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT DEFINED RAVIK_LAYER_RANK_${ARG_NAME})
    message(FATAL_ERROR "ravik_library: unknown layer '${ARG_NAME}'")
  endif()
  set(_rank ${RAVIK_LAYER_RANK_${ARG_NAME}})
  foreach(_dep IN LISTS ARG_DEPS)
    if(NOT DEFINED RAVIK_LAYER_RANK_${_dep})
      message(FATAL_ERROR "ravik_library(${ARG_NAME}): unknown layer dependency '${_dep}'")
    endif()
    if(NOT RAVIK_LAYER_RANK_${_dep} LESS _rank)
      message(FATAL_ERROR "ravik_library(${ARG_NAME}): '${_dep}' is not below '${ARG_NAME}'; "
                          "dependencies point downwards only")
    endif()
  endforeach()
  if(NOT ARG_SOURCES)
    # A layer whose first unit is not written yet still links.
    set(_empty "${CMAKE_CURRENT_BINARY_DIR}/ravik_${ARG_NAME}_empty.cpp")
    file(WRITE "${_empty}" "")
    set(ARG_SOURCES "${_empty}")
  endif()
  set(_checked ${ARG_SOURCES})
  foreach(_src IN LISTS ARG_SOURCES)
    get_filename_component(_dir "${_src}" DIRECTORY)
    list(APPEND _dirs "${_dir}")
  endforeach()
  list(REMOVE_DUPLICATES _dirs)
  foreach(_dir IN LISTS _dirs)
    file(GLOB _headers "${_dir}/*.h")
    list(APPEND _checked ${_headers})
  endforeach()
  ravik_check_includes(${ARG_NAME} ${_checked})
  add_library(ravik_${ARG_NAME} STATIC ${ARG_SOURCES})
  add_library(ravik::${ARG_NAME} ALIAS ravik_${ARG_NAME})
  ravik_unity(ravik_${ARG_NAME} ${RAVIK_UNITY_BATCH_SIZE})
  if(ARG_NAME IN_LIST RAVIK_UNOPTIMISED_LAYERS)
    ravik_unoptimised(ravik_${ARG_NAME})
  endif()
  if(RAVIK_FUZZ AND ARG_NAME IN_LIST RAVIK_FUZZ_LAYERS)
    target_compile_options(ravik_${ARG_NAME} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  # Only layers whose units parse Asio coroutines and nlohmann/json gain: for the light units
  # of the others, loading the precompiled header costs more than it saves. A unity batch
  # parses those headers once anyway, and at -O1 its code generation dwarfs the parse.
  if(ARG_NAME IN_LIST RAVIK_PCH_LAYERS AND NOT RAVIK_UNITY)
    ravik_precompile(ravik_${ARG_NAME} library)
  endif()
  target_include_directories(ravik_${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ravik_${ARG_NAME} PRIVATE ravik_warnings)
  foreach(_dep IN LISTS ARG_DEPS)
    target_link_libraries(ravik_${ARG_NAME} PUBLIC ravik_${_dep})
  endforeach()
  if(ARG_PUBLIC_LIBS)
    target_link_libraries(ravik_${ARG_NAME} PUBLIC ${ARG_PUBLIC_LIBS})
  endif()
  if(ARG_PRIVATE_LIBS)
    target_link_libraries(ravik_${ARG_NAME} PRIVATE ${ARG_PRIVATE_LIBS})
  endif()
endfunction()

# ravik_sources(VAR DIR): the .cpp files of one layer directory (not recursive), so that adding
# a unit to a layer touches no list.
function(ravik_sources VAR DIR)
  file(GLOB _srcs CONFIGURE_DEPENDS "${DIR}/*.cpp")
  set(${VAR} ${_srcs} PARENT_SCOPE)
endfunction()

# ravik_unity_guard(SOURCES...): a unit whose file-local names could meet another file's in one
# batch (an anonymous namespace or a file-scope static) is compiled on its own, with a warning
# that names it; wrapping its helpers in a namespace named after the file lets it join a batch.
function(ravik_unity_guard)
  foreach(_src IN LISTS ARGN)
    file(STRINGS "${_src}" _local REGEX "^(namespace \\{|static )" LIMIT_COUNT 1)
    if(_local)
      get_filename_component(_stem "${_src}" NAME_WE)
      file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${_src}")
      message(WARNING "${_rel} is compiled outside the unity batches: it has file-local names at "
                      "file scope ('${_local}'). Put its helpers in 'namespace ${_stem} { ... }' "
                      "(README.md, Build time).")
      set_source_files_properties("${_src}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# ravik_test(NAME SOURCES ... DEPS ...): one GoogleTest executable registered with CTest.
# Test data is reached through RAVIK_SHARED_DIR, a compile definition given to tests only.
function(ravik_test)
  cmake_parse_arguments(ARG "WEBRTC" "NAME;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Executables that open WebRTC connections also carry OpenSSL's per-thread state of the media
  # stack's DTLS threads, still running when the process ends; the others keep the strict list,
  # so a leak of our own OpenSSL objects is still caught there.
  set(_leaks "${PROJECT_SOURCE_DIR}/tests/lsan_glib.supp")
  if(ARG_WEBRTC)
    set(_leaks "${PROJECT_SOURCE_DIR}/tests/lsan_webrtc.supp")
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY RAVIK_TEST_TARGETS ${ARG_NAME})
  if(RAVIK_PCH)
    target_precompile_headers(${ARG_NAME} REUSE_FROM ravik_test_pch)
  endif()
  # Every test case is a process of its own, and a position-independent sanitized executable
  # spends most of its start applying millions of relocations; a fixed address halves the start.
  target_link_options(${ARG_NAME} PRIVATE -no-pie)
  # Test units share most of what they instantiate (GoogleTest, Asio coroutines, our records):
  # compiled a few at a time they instantiate it once per batch instead of once per file.
  set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD ${RAVIK_UNITY_TESTS}
                        UNITY_BUILD_BATCH_SIZE ${RAVIK_TEST_UNITY_BATCH_SIZE} JOB_POOL_COMPILE ravik_batches)
  if(RAVIK_UNITY_TESTS)
    ravik_unity_guard(${ARG_SOURCES})
  endif()
  if(RAVIK_UNITY_TESTS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # In a batch every file but the first counts as a header to g++, which then warns about each
    # file-local type a coroutine frame or lambda holds; the files are still separate units of ours.
    target_compile_options(${ARG_NAME} PRIVATE -Wno-subobject-linkage)
  endif()
  target_link_libraries(${ARG_NAME} PRIVATE ravik_warnings ravik_test_support ${ARG_DEPS}
                                            GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${ARG_NAME} PRIVATE RAVIK_SHARED_DIR="${RAVIK_SHARED_DIR}"
                                                RAVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" _REENTRANT)
  # Test code is most of a debug build and its code generation most of that time; it is built
  # unoptimised, while the libraries under test keep the build's own flags.
  ravik_unoptimised(${ARG_NAME})
  # The cases are listed when CTest starts and run a few to a process (cmake/RavikSuites.cmake).
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_suites_include.cmake")
  string(REGEX REPLACE "_test$" "" _short "${ARG_NAME}")
  file(GENERATE OUTPUT "${_include}" CONTENT
       "set(EXE \"$<TARGET_FILE:${ARG_NAME}>\")
set(NAME \"${_short}\")
set(OUT \"${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_suites.cmake\")
set(SHARD ${RAVIK_TEST_CASES_PER_PROCESS})
set(TIMEOUT ${ARG_TIMEOUT})
set(ENVIRONMENT \"LSAN_OPTIONS=suppressions=${_leaks}\")
set(LABELS \"\")
set(SERIAL \"${RAVIK_SERIAL_TEST_SUITES}\")
set(SETTINGS \"${_include}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/RavikSuites.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()
