# The sources the theme fuzz target compiles: the theme reader with its TOML
# layer, free of spdlog. It also needs base's fuzzed part (number parsing).
set(themes_fuzz_sources
  ${CMAKE_CURRENT_LIST_DIR}/src/toml_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/toml_parse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/rgba.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/theme.cpp)
set(themes_fuzz_includes ${CMAKE_CURRENT_LIST_DIR}/include ${CMAKE_CURRENT_LIST_DIR}/src)
