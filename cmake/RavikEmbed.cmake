# ravik_embed(TARGET tgt NAME name BASE dir FILES f...)
# Turns resource files into byte arrays at build time and adds the generated source to tgt.
# The generated unit defines `std::span<const ravik::EmbeddedFile> ravik::embedded::<name>()`,
# each entry named by its path relative to BASE (declare it where it is used; see
# base/embedded.h).
set(RAVIK_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake")

function(ravik_embed)
  cmake_parse_arguments(ARG "" "TARGET;NAME;BASE" "FILES" ${ARGN})
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${ARG_NAME}.cpp")
  set(_rel)
  foreach(_f IN LISTS ARG_FILES)
    file(RELATIVE_PATH _r "${ARG_BASE}" "${_f}")
    list(APPEND _rel "${_r}")
  endforeach()
  list(JOIN _rel "|" _rel_joined)
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${_out} -DNAME=${ARG_NAME} -DBASE=${ARG_BASE}
            "-DFILES=${_rel_joined}" -P "${RAVIK_EMBED_SCRIPT}"
    DEPENDS ${ARG_FILES} "${RAVIK_EMBED_SCRIPT}"
    COMMENT "Embedding ${ARG_NAME}"
    VERBATIM)
  # The generated unit is compiled in a target of its own: a custom command waits for every target
  # that its target depends on, so inside the layer it would hold back the layer's compile, and
  # that of everything built on it, until every layer below had been linked.
  set(_data embedded_${ARG_NAME})
  add_library(${_data} OBJECT "${_out}")
  target_include_directories(${_data} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_sources(${ARG_TARGET} PRIVATE $<TARGET_OBJECTS:${_data}>)
endfunction()
