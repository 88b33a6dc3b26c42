# Helpers shared by every component.

# meldrun_library(NAME SOURCES... [DEPS libs...] [PRIVATE_DEPS libs...])
# A static library whose public headers sit in include/ beside CMakeLists.txt.
function(meldrun_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# meldrun_test(NAME SOURCES... DEPS libs... [LABELS labels...])
# One GoogleTest program per library; registered with ctest as one test.
function(meldrun_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# meldrun_fuzzer(NAME SOURCES... DEPS libs... CORPUS dir [OPTIONS flags...])
# With MELDRUN_FUZZ: a libFuzzer program. Otherwise: the same entry point
# linked with a small driver that replays the seed corpus, run as a test.
# OPTIONS are libFuzzer flags scripts/fuzz passes to this program. The
# replay programs are built by the target fuzz_replays, their tests carry
# the label fuzz_replay.
function(meldrun_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS;OPTIONS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  # libFuzzer declares its entry point in no header of its own.
  target_compile_options(${name} PRIVATE -Wno-missing-declarations)
  if(MELDRUN_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # scripts/fuzz finds each program's seeds through this list.
    list(JOIN ARG_OPTIONS " " options)
    set_property(GLOBAL APPEND PROPERTY MELDRUN_FUZZERS "${name} ${ARG_CORPUS} ${options}")
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    add_dependencies(fuzz_replays ${name})
    if(ARG_CORPUS)
      add_test(NAME ${name}_replay COMMAND ${name} ${ARG_CORPUS})
      set_tests_properties(${name}_replay PROPERTIES LABELS fuzz_replay)
    endif()
  endif()
endfunction()
