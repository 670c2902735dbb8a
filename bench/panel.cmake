# Control panel: CPU time of one panel pass (input, layout, tessellation), and
# with its GL draw on the headless context.
add_executable(bench_panel ${CMAKE_CURRENT_LIST_DIR}/panel.cpp)
target_link_libraries(bench_panel PRIVATE desktop_core nivra_gltest)
set_target_properties(bench_panel PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
