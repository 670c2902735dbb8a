# The sources a fuzz target may compile: plain C++ and system calls, no spdlog
# and no threads, so they build against libc++ too. The library's own build
# checks that each of them exists.
set(base_fuzz_sources
  ${CMAKE_CURRENT_LIST_DIR}/src/utf8.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/number.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/replacement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/bounded.cpp)
set(base_fuzz_includes ${CMAKE_CURRENT_LIST_DIR}/include)
