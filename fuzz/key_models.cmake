# The GLB reader of the key models.
include(${PROJECT_SOURCE_DIR}/libs/render/sources.cmake)
nivra_fuzzer(fuzz_glb SOURCES ${render_fuzz_sources} INCLUDES ${render_fuzz_includes})
