# ctest's fuzz_seed_corpus: configures the fuzz targets' project in BINARY_DIR when it is not yet (from
# SOURCE_DIR, with the compiler it picks itself), builds it, and runs every target once over each file of
# SOURCE_DIR/seeds/<target>/; a crash, a sanitizer report or a target without seeds fails the test.
#   cmake -DSOURCE_DIR=<fuzz> -DBINARY_DIR=<build/fuzz> -P run_seed_corpus.cmake
foreach(var IN ITEMS SOURCE_DIR BINARY_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_seed_corpus.cmake needs -D${var}=…")
  endif()
endforeach()

if(NOT EXISTS ${BINARY_DIR}/CMakeCache.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G Ninja RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the fuzz targets' project does not configure")
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} RESULT_VARIABLE failed)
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
