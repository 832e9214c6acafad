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

# The test stems of a folder: every STEM_test.cpp in it.
function(halvork_folder_test_stems out)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(stems)
  foreach(source ${sources})
    get_filename_component(stem ${source} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    list(APPEND stems ${stem})
  endforeach()
  set(${out} ${stems} PARENT_SCOPE)
endfunction()

# The stems one group of halvork_unit_tests builds: the files it names, or
# without names every file of the folder not yet taken. Each stem is taken
# once per folder; the first group of a folder checks, once the folder's list
# is read, that no file was left out.
function(halvork_test_group_stems out files)
  get_directory_property(taken HALVORK_TAKEN_TESTS)
  halvork_folder_test_stems(all)
  if(files)
    foreach(stem ${files})
      if(NOT stem IN_LIST all)
        message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: no ${stem}_test.cpp for FILES")
      endif()
      if(stem IN_LIST taken)
        message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: ${stem}_test.cpp is in two test groups")
      endif()
    endforeach()
    set(stems ${files})
  else()
    set(stems ${all})
    if(taken)
      list(REMOVE_ITEM stems ${taken})
    endif()
  endif()
  if(NOT taken)
    cmake_language(DEFER CALL halvork_check_every_test_grouped)
  endif()
  set_property(DIRECTORY APPEND PROPERTY HALVORK_TAKEN_TESTS ${stems})
  set(${out} ${stems} PARENT_SCOPE)
endfunction()

function(halvork_check_every_test_grouped)
  get_directory_property(taken HALVORK_TAKEN_TESTS)
  halvork_folder_test_stems(all)
  foreach(stem ${all})
    if(NOT stem IN_LIST taken)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: ${stem}_test.cpp is in no test group (FILES)")
    endif()
  endforeach()
endfunction()

# halvork_unit_tests(PREFIX LABELS label... DEPS dep... [FILES stem...] [TIMEOUT s]
# [SERIAL]): one GoogleTest binary per *_test.cpp in the calling folder
# (PREFIX_File), each registered with CTest. A folder mirrors a source folder,
# so its tests may need different settings: each group then names its files
# (FILES ChildToolOutput ProcessLookup ...), and the one call without FILES
# takes every file no earlier call named. A file named twice, or left to no
# group, stops the configuration. A test binary that needs its own main
# defines it and lists itself under OWN_MAIN. SERIAL runs each test alone:
# tests that sample the whole machine stop every process, which other tests
# (and the leak checker's own ptrace) must not meet; SERIAL_FILES does the
# same for the listed test files only (live captures, whose threads must be
# scheduled within the stop timeout).
function(halvork_unit_tests prefix)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "DEPS;LABELS;FILES;OWN_MAIN;SERIAL_FILES" ${ARGN})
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
  halvork_test_group_stems(stems "${ARG_FILES}")
  foreach(stem ${stems})
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/${stem}_test.cpp)
    set(target ${prefix}_${stem})
    set(serial_here ${serial})
    if(stem IN_LIST ARG_SERIAL_FILES)
      set(serial_here TRUE)
    endif()
    add_executable(${target} ${source})
    if(stem IN_LIST ARG_OWN_MAIN)
      target_link_libraries(${target} PRIVATE ${ARG_DEPS} hv_test_support hv_test_roots GTest::gtest GTest::gmock)
    else()
      target_link_libraries(${target} PRIVATE ${ARG_DEPS} hv_test_support hv_test_roots GTest::gtest_main GTest::gmock)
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
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} hv_system_roots)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY HALVORK_FUZZ_TARGETS ${name})
endfunction()
