# ctest's fuzz_seed_corpus: configures the fuzz targets' project in BINARY_DIR (configure_fuzz_tree.cmake),
# builds it with two jobs (ctest counts the test as two processors, so it never starves the tests that run
# beside it), and runs every target once over each file of SOURCE_DIR/seeds/<target>/; a crash, a
# sanitizer report or a target without seeds fails the test.
#   cmake -DSOURCE_DIR=<fuzz> -DBINARY_DIR=<build/fuzz> -P run_seed_corpus.cmake
include(${CMAKE_CURRENT_LIST_DIR}/configure_fuzz_tree.cmake)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} -j 2 RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the fuzz targets do not build")
endif()

file(GLOB target_sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*_fuzz.cpp)
foreach(source IN LISTS target_sources)
  string(REGEX REPLACE "\\.cpp$" "" target ${source})
  file(GLOB seeds ${SOURCE_DIR}/seeds/${target}/*)
  if(NOT seeds)
    message(FATAL_ERROR "${target} has no seeds in ${SOURCE_DIR}/seeds/${target}/")
  endif()
  # Given files rather than a folder, libFuzzer runs each once and does not fuzz.
  execute_process(COMMAND ${BINARY_DIR}/${target} ${seeds} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    message(FATAL_ERROR "${target} failed on its seeds (${failed}):\n${out}")
  endif()
  list(LENGTH seeds count)
  message(STATUS "${target}: ${count} seeds, each run once")
endforeach()
