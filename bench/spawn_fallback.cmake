# How long a spawn takes where the kernel cannot mark a range close-on-exec, at
# a high open-file limit, beside the close_range path.
add_executable(bench_spawn_fallback ${CMAKE_CURRENT_LIST_DIR}/spawn_fallback.cpp)
target_link_libraries(bench_spawn_fallback PRIVATE process nivra_filetest)
set_target_properties(bench_spawn_fallback PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
