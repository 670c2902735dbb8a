# The sources the MIDI file fuzz target compiles: the file reader and writer,
# free of ALSA, threads and logging.
set(midi_input_fuzz_sources
  ${CMAKE_CURRENT_LIST_DIR}/src/codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/file_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/tempo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/smf.cpp)
set(midi_input_fuzz_includes ${CMAKE_CURRENT_LIST_DIR}/include ${CMAKE_CURRENT_LIST_DIR}/src)
