# Configures the fuzz targets' project in BINARY_DIR from SOURCE_DIR with Ninja and Debian 12's clang++-16,
# named explicitly so that a CXX set in the environment is never taken. A tree configured before with
# another compiler or generator (a cache an older road left, or one of a hand-made configure) is
# configured afresh, so that it never has to be deleted by hand.
#   cmake -DSOURCE_DIR=<fuzz> -DBINARY_DIR=<build/fuzz> -P configure_fuzz_tree.cmake
# run_seed_corpus.cmake includes it with the same two variables.
foreach(var IN ITEMS SOURCE_DIR BINARY_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "configure_fuzz_tree.cmake needs -D${var}=…")
  endif()
endforeach()

find_program(fuzz_cxx NAMES clang++-16 NO_CACHE)
if(NOT fuzz_cxx)
  message(FATAL_ERROR "clang++-16 is not installed: run scripts/setup, which installs clang-16 and libc++-16-dev")
endif()
set(fresh)
if(EXISTS ${BINARY_DIR}/CMakeCache.txt)
  load_cache(${BINARY_DIR} READ_WITH_PREFIX cached_ CMAKE_CXX_COMPILER CMAKE_GENERATOR)
  if(NOT cached_CMAKE_CXX_COMPILER STREQUAL fuzz_cxx OR NOT cached_CMAKE_GENERATOR STREQUAL "Ninja")
    message(STATUS "the fuzz tree in ${BINARY_DIR} was configured with ${cached_CMAKE_CXX_COMPILER} "
                   "(${cached_CMAKE_GENERATOR}): configuring it afresh")
    set(fresh --fresh)
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} ${fresh} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G Ninja
                        -DCMAKE_CXX_COMPILER=${fuzz_cxx} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the fuzz targets' project does not configure")
endif()
