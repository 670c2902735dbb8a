# The GLB reader of the key models.
nivra_fuzzer(fuzz_glb
  SOURCES ${PROJECT_SOURCE_DIR}/libs/render/src/models.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}/libs/render/include)
