# The MIDI file reader against arbitrary bytes, with the timeline built from
# what it accepts and the writer's output read back.
include(${PROJECT_SOURCE_DIR}/libs/midi_input/sources.cmake)
include(${PROJECT_SOURCE_DIR}/libs/timeline/sources.cmake)
nivra_fuzzer(fuzz_midi_file
  SOURCES ${midi_input_fuzz_sources} ${timeline_fuzz_sources}
  INCLUDES ${midi_input_fuzz_includes} ${timeline_fuzz_includes})
