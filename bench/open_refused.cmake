# How long App::open_file blocks on big files it refuses, and their peak memory.
if(TARGET desktop_core)
  add_executable(bench_open_refused ${CMAKE_CURRENT_LIST_DIR}/open_refused.cpp)
  target_link_libraries(bench_open_refused PRIVATE desktop_core nivra_filetest)
  set_target_properties(bench_open_refused PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
