# corvat_embed_weights(<target> <dir> <names>...): compiles <dir>/<name>.bin into <target>
# as byte arrays behind `corvat::dsp::detail::embedded_weights(name)`. A missing blob is
# compiled as absent (an empty span). Runs at configure time; a blob that appears,
# disappears or changes re-runs the configuration.
function(corvat_embed_weights target dir)
  file(GLOB present CONFIGURE_DEPENDS ${dir}/*.bin)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_weights.cpp)
  set(body "// Generated from ${dir} by corvat_embed_weights; do not edit.\n")
  string(APPEND body "#include <cstdint>\n#include <span>\n#include <string_view>\n\n")
  string(APPEND body "namespace corvat::dsp::detail {\n\nnamespace {\n\n")
  set(lookup "")
  foreach(name IN LISTS ARGN)
    set(path ${dir}/${name}.bin)
    if(EXISTS ${path})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
      file(READ ${path} hex HEX)
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
      string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
      string(APPEND body "const std::uint8_t ${name}_blob[] = {\n${bytes}};\n\n")
      string(APPEND lookup "  if (name == \"${name}\") return ${name}_blob;\n")
    endif()
  endforeach()
  string(APPEND body "}  // namespace\n\n")
  string(APPEND body "std::span<const std::uint8_t> embedded_weights(std::string_view name) {\n")
  string(APPEND body "${lookup}  return {};\n}\n\n}  // namespace corvat::dsp::detail\n")
  # Rewritten only when it changes, so a re-configuration does not rebuild it.
  file(CONFIGURE OUTPUT ${out} CONTENT "${body}" @ONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()
