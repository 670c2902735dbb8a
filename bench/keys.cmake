# Keyboard layout: CPU time of a frame's layout with flat vs modelled keys.
add_executable(bench_keys ${CMAKE_CURRENT_LIST_DIR}/keys.cpp)
target_link_libraries(bench_keys PRIVATE render timeline benchmark::benchmark)
set_target_properties(bench_keys PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
