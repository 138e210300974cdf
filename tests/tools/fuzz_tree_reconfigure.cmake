# ctest's fuzz_tree_reconfigures_a_foreign_cache: a fuzz tree whose configure with another compiler (g++)
# failed and left its cache, configured again while CXX names that compiler in the environment, comes out
# configured by clang++-16 with a build.ninja. Configures only; nothing is built.
#   cmake -DSOURCE_DIR=<fuzz> -DBINARY_DIR=<scratch folder> -P fuzz_tree_reconfigure.cmake
file(REMOVE_RECURSE ${BINARY_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G Ninja -DCMAKE_CXX_COMPILER=g++
                OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE refused)
if(NOT refused OR NOT EXISTS ${BINARY_DIR}/CMakeCache.txt)
  message(FATAL_ERROR "the fuzz project was expected to refuse g++ and leave its cache")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env CXX=g++ ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR}
                        -DBINARY_DIR=${BINARY_DIR} -P ${SOURCE_DIR}/configure_fuzz_tree.cmake
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the fuzz tree was not configured again")
endif()
load_cache(${BINARY_DIR} READ_WITH_PREFIX cached_ CMAKE_CXX_COMPILER)
find_program(clang_16 NAMES clang++-16 NO_CACHE REQUIRED)
if(NOT cached_CMAKE_CXX_COMPILER STREQUAL clang_16 OR NOT EXISTS ${BINARY_DIR}/build.ninja)
  message(FATAL_ERROR "the fuzz tree is configured with ${cached_CMAKE_CXX_COMPILER}, not ${clang_16}")
endif()
file(REMOVE_RECURSE ${BINARY_DIR})
