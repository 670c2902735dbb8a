# Scene renderer: CPU frame layout cost, and frame read-back rate on the GL device.
add_executable(bench_layout ${CMAKE_CURRENT_LIST_DIR}/layout.cpp)
target_link_libraries(bench_layout PRIVATE render timeline)
set_target_properties(bench_layout PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)

add_executable(bench_readback ${CMAKE_CURRENT_LIST_DIR}/readback.cpp)
target_link_libraries(bench_readback PRIVATE render nivra_gltest)
set_target_properties(bench_readback PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
