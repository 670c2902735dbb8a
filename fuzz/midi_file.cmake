# The MIDI file reader against arbitrary bytes, with the timeline built from
# what it accepts and the writer's output read back.
set(mi ${PROJECT_SOURCE_DIR}/libs/midi_input)
nivra_fuzzer(fuzz_midi_file
  SOURCES ${mi}/src/codec.cpp ${mi}/src/file.cpp ${mi}/src/file_error.cpp ${mi}/src/tempo.cpp
          ${mi}/src/smf.cpp ${PROJECT_SOURCE_DIR}/libs/timeline/src/timeline.cpp
  INCLUDES ${mi}/include ${mi}/src ${PROJECT_SOURCE_DIR}/libs/timeline/include)
