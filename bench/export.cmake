# Video export: frames per second of the export job into a discarding encoder
# against the render-only loop, with the per-frame split.
add_executable(bench_export ${CMAKE_CURRENT_LIST_DIR}/export.cpp)
target_link_libraries(bench_export PRIVATE desktop_core nivra_gltest)
target_compile_definitions(bench_export PRIVATE NIVRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
set_target_properties(bench_export PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
