# halvork_library(NAME DEPS dep...): one static library from every .cpp in the
# calling folder, linked with what it uses. Globbing keeps folders independent
# of one another's lists.
function(halvork_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)  # a folder that holds headers only, so far
    set(scope INTERFACE)
  endif()
  target_link_libraries(${name} ${scope} ${ARG_DEPS})
endfunction()

# halvork_unit_tests(PREFIX LABELS label... DEPS dep... [TIMEOUT s] [SERIAL]): one
# GoogleTest binary per *_test.cpp in the calling folder (PREFIX_File), each
# registered with CTest. A test binary that needs its own main defines it and
# lists itself under OWN_MAIN. SERIAL runs each test alone: tests that sample
# the whole machine stop every process, which other tests (and the leak
# checker's own ptrace) must not meet; SERIAL_FILES does the same for the
# listed test files only (live captures, whose threads must be scheduled
# within the stop timeout).
function(halvork_unit_tests prefix)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "DEPS;LABELS;OWN_MAIN;SERIAL_FILES" ${ARGN})
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  # One label per test: test discovery cannot carry a list. "tsan" wins, since
  # it selects what the TSan build runs.
  list(GET ARG_LABELS 0 label)
  if("tsan" IN_LIST ARG_LABELS)
    set(label tsan)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(source ${sources})
    get_filename_component(stem ${source} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    set(target ${prefix}_${stem})
    set(serial_here ${serial})
    if(stem IN_LIST ARG_SERIAL_FILES)
      set(serial_here TRUE)
    endif()
    add_executable(${target} ${source})
    if(stem IN_LIST ARG_OWN_MAIN)
      target_link_libraries(${target} PRIVATE ${ARG_DEPS} hv_test_support GTest::gtest GTest::gmock)
    else()
      target_link_libraries(${target} PRIVATE ${ARG_DEPS} hv_test_support GTest::gtest_main GTest::gmock)
    endif()
    gtest_discover_tests(${target}
      PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL ${serial_here}
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

# halvork_fuzz_target(NAME SOURCE DEPS dep...): a libFuzzer target (clang,
# HALVORK_FUZZ=ON). scripts/fuzz runs every fuzz_* target for a bounded time
# with its seed corpus from tests/fixtures/fuzz/NAME when that exists.
function(halvork_fuzz_target name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY HALVORK_FUZZ_TARGETS ${name})
endfunction()
