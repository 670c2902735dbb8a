# Shared build settings and small helpers for the project's libraries, tests and fuzzers.

# Floating-point arithmetic stays exact and repeatable: no contraction into FMA, no fast-math.
add_compile_options(-Wall -Wextra -ffp-contract=off)

# The sanitizer build (CI's) also fails on any warning, so none slips in unseen.
if(NIVRA_SANITIZE)
  add_compile_options(-Werror -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# nivra_library(NAME [DEPS ...] [PRIVATE_DEPS ...] [FUZZED ...]): a static library
# from libs/NAME/src/*.cpp with public headers in libs/NAME/include. FUZZED names
# the sources its sources.cmake gives the fuzz build; each must be one of the
# library's own, so a renamed file breaks this build too, not only the fuzz build.
function(nivra_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;FUZZED" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  foreach(f ${ARG_FUZZED})
    if(NOT f IN_LIST srcs)
      message(FATAL_ERROR "${name}: sources.cmake lists ${f}, which is not one of its sources")
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# nivra_tests(NAME [DEPS ...] [GPU] [OFFLINE] [REALTIME]): one GoogleTest executable from tests/*.cpp.
# GPU tests run on Mesa's software rasteriser pinned to the GL 3.3 core profile.
# OFFLINE tests run where only the loopback exists (testing/offline).
# REALTIME: the executable's suite `Realtime` judges real-time pacing. Its tests
# carry the ctest label `realtime`, run with no other test beside them, and are
# reported as skipped when they skip themselves (a machine too busy to judge);
# every other test must give the same verdict whatever the machine's load.
function(nivra_tests name)
  cmake_parse_arguments(ARG "GPU;OFFLINE;REALTIME" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} nivra_filetest GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    NIVRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" NIVRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(env "ASAN_OPTIONS=detect_leaks=1")
  if(ARG_GPU)
    list(APPEND env "MESA_GL_VERSION_OVERRIDE=3.3" "LIBGL_ALWAYS_SOFTWARE=1")
  endif()
  # The variables reach the tests through `env` as the tests' launcher: the
  # ENVIRONMENT property of gtest_discover_tests keeps only the first entry of a list.
  set(launcher "/usr/bin/env;${env}")
  if(ARG_OFFLINE)
    list(APPEND launcher "${PROJECT_SOURCE_DIR}/testing/offline")
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}")
  if(ARG_REALTIME)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-Realtime.*")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "Realtime.*" TEST_LIST ${name}_realtime
      PROPERTIES LABELS realtime RUN_SERIAL TRUE SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
