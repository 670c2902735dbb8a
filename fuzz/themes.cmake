# The theme reader (TOML layer included) against arbitrary text.
include(${PROJECT_SOURCE_DIR}/libs/base/sources.cmake)
include(${PROJECT_SOURCE_DIR}/libs/themes/sources.cmake)
nivra_fuzzer(fuzz_theme
  SOURCES ${themes_fuzz_sources} ${base_fuzz_sources}
  INCLUDES ${themes_fuzz_includes} ${base_fuzz_includes})
# toml++'s own assertions stay on: an input that reaches one is a finding, not
# an assumption the optimiser may build on.
target_compile_options(fuzz_theme PRIVATE -UNDEBUG)
