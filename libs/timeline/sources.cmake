# The sources the MIDI file fuzz target compiles (it builds the timeline from what it reads).
set(timeline_fuzz_sources ${CMAKE_CURRENT_LIST_DIR}/src/timeline.cpp)
set(timeline_fuzz_includes ${CMAKE_CURRENT_LIST_DIR}/include)
