# Painter: build time (layout + particles) and GL frame time with bloom and key styles.
add_executable(bench_painter ${CMAKE_CURRENT_LIST_DIR}/painter.cpp)
target_link_libraries(bench_painter PRIVATE render timeline nivra_gltest)
set_target_properties(bench_painter PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
