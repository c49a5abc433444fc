# Small helpers shared by every folder of the build.

# vantro_glob_sources(VAR DIR): the C and C++ sources directly inside DIR.
function(vantro_glob_sources var dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  set(${var} ${_srcs} PARENT_SCOPE)
endfunction()

# vantro_test_suite(NAME DIR LIBS...): one GoogleTest binary from every *_test.cpp in DIR
# (plus any helper sources there), registered with ctest test by test, each labelled NAME
# (so that a run can pick or leave out whole suites: ctest -L / -LE). When the caller sets
# VANTRO_SUITE_EXECUTOR (a command list), the listing and every test run through it.
function(vantro_test_suite name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(VANTRO_SUITE_EXECUTOR)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${VANTRO_SUITE_EXECUTOR}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${name} ENVIRONMENT "VANTRO_SOURCE_DIR=${CMAKE_SOURCE_DIR};VANTRO_BINARY_DIR=${CMAKE_BINARY_DIR}")
  vantro_tsan_suite(${name})
endfunction()

# vantro_tsan_suite(TARGET): TARGET is built by the vantro_tsan_suites target.
function(vantro_tsan_suite target)
  if(NOT TARGET vantro_tsan_suites)
    add_custom_target(vantro_tsan_suites)
  endif()
  add_dependencies(vantro_tsan_suites ${target})
endfunction()
