# The theme reader (TOML layer included) against arbitrary text.
include(${PROJECT_SOURCE_DIR}/libs/base/sources.cmake)
include(${PROJECT_SOURCE_DIR}/libs/themes/sources.cmake)
nivra_fuzzer(fuzz_theme
  SOURCES ${themes_fuzz_sources} ${base_fuzz_sources}
  INCLUDES ${themes_fuzz_includes} ${base_fuzz_includes})
