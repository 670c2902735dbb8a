# The SoundFont INFO reader, also compiled by the fuzz build (it uses no logging).
set(audio_sf2_info_sources ${CMAKE_CURRENT_LIST_DIR}/src/sf2_info.cpp)
set(audio_sf2_info_includes ${CMAKE_CURRENT_LIST_DIR}/src)
