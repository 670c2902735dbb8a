# The sources the key model fuzz target compiles: the GLB reader, free of GL.
set(render_fuzz_sources ${CMAKE_CURRENT_LIST_DIR}/src/models.cpp)
set(render_fuzz_includes ${CMAKE_CURRENT_LIST_DIR}/include)
