# quorvel_module(NAME <lib> [LIBS ...] [TEST_LIBS ...] [EXCLUDE <subdir>...] [TEST_LAUNCHER <cmd>...]
#                [TEST_COST <n>])
# One static library per top-level folder: every .cpp below the folder except tests/ and fuzz/
# (fuzzing targets, built only with -DQUORVEL_FUZZ=ON: cmake/fuzz.cmake).
# One test executable per module from <folder>/**/tests/*.cpp.
# EXCLUDE leaves out sub-folders that build as a library of their own; TEST_LAUNCHER runs the
# test program (discovery included) through a wrapper, e.g. one that provides a display.
# TEST_COST tells ctest the module's tests are long: with no timings of an earlier run (a clean
# build) it starts them first, so the short tests fill the other slots around them instead of the
# long ones running last and alone.
function(quorvel_module)
  cmake_parse_arguments(M "" "NAME" "LIBS;TEST_LIBS;EXCLUDE;TEST_LAUNCHER;TEST_COST" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_srcs)
  set(test_srcs)
  foreach(s ${srcs})
    set(skip FALSE)
    foreach(x ${M_EXCLUDE})
      if(s MATCHES "^${CMAKE_CURRENT_SOURCE_DIR}/${x}/")
        set(skip TRUE)
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    if(s MATCHES "^${CMAKE_CURRENT_SOURCE_DIR}/(.*/)?fuzz/")
      continue()
    endif()
    # Only the part below the module's folder counts: a checkout that itself lies under a
    # folder named tests/ builds the same.
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${s})
    if("/${rel}" MATCHES "/tests/")
      list(APPEND test_srcs ${s})
    elseif(NOT s MATCHES "/main\\.cpp$")
      list(APPEND lib_srcs ${s})
    endif()
  endforeach()
  add_library(${M_NAME} STATIC ${lib_srcs})
  target_link_libraries(${M_NAME} PUBLIC ${M_LIBS})
  if(test_srcs)
    add_executable(${M_NAME}_tests ${test_srcs})
    target_link_libraries(${M_NAME}_tests PRIVATE ${M_NAME} ${M_TEST_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    if(M_TEST_LAUNCHER)
      set_target_properties(${M_NAME}_tests PROPERTIES CROSSCOMPILING_EMULATOR "${M_TEST_LAUNCHER}")
    endif()
    target_compile_definitions(${M_NAME}_tests PRIVATE
      QUORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUORVEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
    # Test programs keep line tables only (function names and lines in a backtrace, no types
    # or locals): full debug information made a third of their compile time, which is most of
    # the build on a two-core machine. The libraries under test keep the build type's -g.
    if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
      target_compile_options(${M_NAME}_tests PRIVATE -g1)
    endif()
    # Listing the tests starts the test program (under a virtual display for the window tests):
    # on a loaded machine that takes longer than the default five seconds.
    if(NOT M_TEST_COST)
      set(M_TEST_COST 0)
    endif()
    gtest_discover_tests(${M_NAME}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR} PROPERTIES TIMEOUT 600 COST ${M_TEST_COST})
  endif()
endfunction()
