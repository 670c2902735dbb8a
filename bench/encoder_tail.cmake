# How far the sound of a video cut short runs past its picture, with the export's
# own encoder and the real ffmpeg, by sample rate and frame count.
add_executable(bench_encoder_tail ${CMAKE_CURRENT_LIST_DIR}/encoder_tail.cpp)
target_link_libraries(bench_encoder_tail PRIVATE export process)
set_target_properties(bench_encoder_tail PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
