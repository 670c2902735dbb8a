# MIDI file reading and timeline queries on large synthetic files.
add_executable(bench_midi_timeline ${CMAKE_CURRENT_LIST_DIR}/midi_timeline.cpp)
target_link_libraries(bench_midi_timeline PRIVATE midi_input timeline)
set_target_properties(bench_midi_timeline PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
