# zorv_library(NAME SOURCES ... DEPS ...): a static library of the sync core whose
# headers are included as "module/header.h" from core/src.
function(zorv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/core/src)
  target_compile_options(${name} PRIVATE ${ZORV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# zorv_test(NAME SOURCES ... DEPS ... [LABELS ...] [RUN_UNDER command ...] [COST n]): one
# GoogleTest binary whose cases are registered with CTest one by one; it includes the
# shared test helpers of tests/support (zorv_test_support). With RUN_UNDER, the binary
# is listed and run as an argument of that command (a wrapper that sets up an
# environment, such as a D-Bus session). COST marks long cases: a fresh build's first
# ctest run, which has no timings yet, starts them first rather than last.
function(zorv_test name)
  if(NOT ZORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;COST" "SOURCES;DEPS;LABELS;RUN_UNDER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZORV_WARNINGS} -pthread)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zorv_test_support GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM zorv_test_pch)
  if(ARG_RUN_UNDER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_RUN_UNDER}")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # An empty LABELS value would be dropped on the way and take the next key as a label.
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_COST)
    list(APPEND properties COST ${ARG_COST})
  endif()
  gtest_discover_tests(${name} PROPERTIES ${properties} DISCOVERY_TIMEOUT 60)
  if("tsan" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY ZORV_TSAN_TEST_TARGETS ${name})
  endif()
endfunction()
