# The SoundFont 2 INFO reader against arbitrary bytes.
include(${PROJECT_SOURCE_DIR}/libs/audio/sources.cmake)
nivra_fuzzer(fuzz_sf2_info SOURCES ${audio_fuzz_sources} INCLUDES ${audio_fuzz_includes})
