# Declares the modules' files. Each folder below src/ lists its own in a CMakeLists.txt:
#
#   pg_module(<module> [SOURCES ...] [TESTS ...] [SERIAL_TESTS ...] [BENCHES ...] [LINK ...])
#
# adds SOURCES (paths relative to the calling folder) to the library pg_<module>, and LINK to what
# it links. A module spread over several folders (the platform layer and its operating system's)
# calls it once per folder. TESTS become <module>_tests, one CTest entry per test case, named
# <module>.<Suite>.<Case>; SERIAL_TESTS become <module>_serial_tests, whose cases run alone
# (RUN_SERIAL): those that time the real clock or use network namespaces and raw sockets, which a
# machine busy with other tests would disturb. BENCHES join the one benchmark program.
include_guard(GLOBAL)
include(GoogleTest)

function(pg_module module)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;TESTS;SERIAL_TESTS;BENCHES;LINK")
  set(lib pg_${module})
  if(NOT TARGET ${lib})
    add_library(${lib} STATIC)
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC Threads::Threads)
  endif()
  target_sources(${lib} PRIVATE ${arg_SOURCES})
  target_link_libraries(${lib} PUBLIC ${arg_LINK})

  if(PG_UNIT_TESTS)
    pg_unit_tests(${module} ${module}_tests FALSE ${arg_TESTS})
    pg_unit_tests(${module} ${module}_serial_tests TRUE ${arg_SERIAL_TESTS})
  endif()

  if(PG_BENCH AND arg_BENCHES)
    if(NOT TARGET pathgauge_bench)
      add_executable(pathgauge_bench)
      target_link_libraries(pathgauge_bench PRIVATE pg_main benchmark::benchmark_main)
    endif()
    target_sources(pathgauge_bench PRIVATE ${arg_BENCHES})
  endif()
endfunction()

# The test program `exe` of `module`, made at its first files; each case is its own CTest entry.
# Discovery lists the cases when ctest starts (PRE_TEST), so a cross build lists them under its
# emulator (wine) then, as it runs them, rather than at build time.
function(pg_unit_tests module exe serial)
  if(NOT ARGN)
    return()
  endif()
  if(NOT TARGET ${exe})
    add_executable(${exe})
    target_link_libraries(${exe} PRIVATE pg_${module} pg_testing GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE
      PG_BINARY="$<TARGET_FILE:pathgauge>" PG_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    if(module STREQUAL "main")
      add_dependencies(${exe} pathgauge)  # these run the real binary
    endif()
    # Parameterized cases keep the names their generators give, without the values' bytes.
    gtest_discover_tests(${exe} TEST_PREFIX "${module}." NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120 PROPERTIES LABELS unit TIMEOUT 300 RUN_SERIAL ${serial})
  endif()
  target_sources(${exe} PRIVATE ${ARGN})
endfunction()

# A libFuzzer target of its module (linked with the whole program's libraries), and in a build
# with tests its bounded run on a copy of fuzz/corpus/<CORPUS> as the CTest entry fuzz.<name>.
#
#   pg_fuzzer(<name> <source> CORPUS <folder> [ARGS <libFuzzer options>...])
function(pg_fuzzer name source)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "CORPUS" "ARGS")
  if(NOT PG_FUZZ)
    return()
  endif()
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE pg_main)
  if(BUILD_TESTING)
    add_test(NAME fuzz.${name} COMMAND bash ${PROJECT_SOURCE_DIR}/fuzz/run.sh $<TARGET_FILE:${name}>
             ${PROJECT_SOURCE_DIR}/fuzz/corpus/${arg_CORPUS} ${PG_FUZZ_SECONDS} ${arg_ARGS})
    math(EXPR limit "${PG_FUZZ_SECONDS} + 300")
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
  endif()
endfunction()
