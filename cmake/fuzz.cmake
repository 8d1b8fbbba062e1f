# Fuzz targets. Each target is one LLVMFuzzerTestOneInput in its own source
# file with a committed seed corpus beside it.
#
# - Ordinary builds (g++ or clang, with or without the sanitizers) link the
#   target with a small replay main and register one CTest test, named
#   fuzz_<name>, that feeds it every file of the corpus: the corpus is a
#   regression suite.
# - With -DKESTA_FUZZ=ON (clang only; scripts/fuzz sets it) the target is a
#   real libFuzzer binary built with -fsanitize=fuzzer,address,undefined.
option(KESTA_FUZZ "Build the fuzz targets as libFuzzer binaries (clang)" OFF)
if(KESTA_FUZZ)
  # Everything is instrumented for coverage and the sanitizers, so the
  # fuzzer sees into the code under test; only the targets link libFuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# kesta_fuzz_target(NAME name SOURCES a.cpp ... [LIBS lib ...] CORPUS dir)
function(kesta_fuzz_target)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  set(target fuzz_${F_NAME})
  add_executable(${target} ${F_SOURCES})
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  if(KESTA_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz_support/replay_main.cpp)
  endif()
  # On Windows the replays stay beside the DLLs they import (TAMSYS.DLL).
  if(NOT WIN32)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endif()
  set_property(GLOBAL APPEND PROPERTY KESTA_FUZZ_TARGETS "${F_NAME}|${F_CORPUS}")
  if(NOT KESTA_FUZZ)
    add_test(NAME fuzz_${F_NAME} COMMAND ${target} ${F_CORPUS})
    set_tests_properties(fuzz_${F_NAME} PROPERTIES TIMEOUT 300)
    if(WIN32 AND COMMAND kesta_wine_test_properties)
      # The driver's targets import TAMSYS.DLL, which Windows finds in the
      # current directory when it is not beside the program; run in the
      # Wine prefix like every test of this build.
      set_tests_properties(fuzz_${F_NAME} PROPERTIES WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
      kesta_wine_test_properties(fuzz_${F_NAME})
    endif()
  endif()
endfunction()
