# The theme reader (TOML layer included) against arbitrary text.
set(th ${PROJECT_SOURCE_DIR}/libs/themes)
nivra_fuzzer(fuzz_theme
  SOURCES ${th}/src/toml_model.cpp ${th}/src/toml_parse.cpp ${th}/src/rgba.cpp ${th}/src/reader.cpp
          ${th}/src/theme.cpp
  INCLUDES ${th}/include ${th}/src)
