# The offline bounce's speed as a multiple of real time, on one core.
add_executable(bench_bounce ${CMAKE_CURRENT_LIST_DIR}/bounce.cpp)
target_link_libraries(bench_bounce PRIVATE audio midi_input timeline)
target_compile_definitions(bench_bounce PRIVATE NIVRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
set_target_properties(bench_bounce PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
