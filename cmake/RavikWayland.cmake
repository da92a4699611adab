# ravik_wayland_protocol(TARGET XML): generates the client header and the interface code of a
# Wayland protocol file with wayland-scanner at build time and adds both to TARGET; the header's
# folder goes on TARGET's include path.
find_package(PkgConfig REQUIRED)
pkg_check_modules(RAVIK_WAYLAND_CLIENT REQUIRED IMPORTED_TARGET GLOBAL wayland-client)
# Cached, so that the tests' folder, a sibling of this one, sees them too.
pkg_get_variable(_scanner wayland-scanner wayland_scanner)
if(NOT _scanner)
  find_program(_scanner wayland-scanner REQUIRED)
endif()
set(RAVIK_WAYLAND_SCANNER "${_scanner}" CACHE INTERNAL "wayland-scanner")
pkg_get_variable(_protocols wayland-protocols pkgdatadir)
set(RAVIK_WAYLAND_PROTOCOLS_DIR "${_protocols}" CACHE INTERNAL "The folder of the wayland-protocols files")

function(ravik_wayland_protocol TARGET XML)
  get_filename_component(_name "${XML}" NAME_WE)
  set(_dir "${CMAKE_CURRENT_BINARY_DIR}/wayland")
  set(_header "${_dir}/${_name}-client-protocol.h")
  set(_code "${_dir}/${_name}-protocol.c")
  add_custom_command(OUTPUT "${_header}" "${_code}"
                     COMMAND ${CMAKE_COMMAND} -E make_directory "${_dir}"
                     COMMAND "${RAVIK_WAYLAND_SCANNER}" client-header "${XML}" "${_header}"
                     COMMAND "${RAVIK_WAYLAND_SCANNER}" private-code "${XML}" "${_code}"
                     DEPENDS "${XML}" VERBATIM)
  target_sources(${TARGET} PRIVATE "${_header}" "${_code}")
  # Generated C: outside the project's unity batches and warnings.
  set_source_files_properties("${_code}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  target_include_directories(${TARGET} PRIVATE "${_dir}")
endfunction()
