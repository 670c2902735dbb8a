# The TOML reader under the theme and settings files: CPU time of a parse.
add_executable(bench_themes ${CMAKE_CURRENT_LIST_DIR}/themes.cpp)
target_link_libraries(bench_themes PRIVATE themes benchmark::benchmark)
set_target_properties(bench_themes PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
