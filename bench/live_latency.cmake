# Receive-to-present time of live notes through the real shell and window (needs
# a display, so it is run by bench/live_latency.sh, not by the smoke run).
if(TARGET desktop_core)
  add_executable(live_latency ${CMAKE_CURRENT_LIST_DIR}/live_latency.cpp)
  target_link_libraries(live_latency PRIVATE desktop_core nivra_miditest)
  set_target_properties(live_latency PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
