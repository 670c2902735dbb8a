# The sources the SoundFont fuzz target compiles: the INFO reader, free of logging.
set(audio_fuzz_sources ${CMAKE_CURRENT_LIST_DIR}/src/sf2_info.cpp)
set(audio_fuzz_includes ${CMAKE_CURRENT_LIST_DIR}/src)
