# Fuzzing build (-DQUORVEL_FUZZ=ON; the sanitizers are set in the top-level CMakeLists.txt).
# With clang (16 or later; Debian 12: clang-16 and libclang-rt-16-dev) the targets link libFuzzer
# and every library carries its coverage instrumentation:
#   cmake -S . -B build-fuzz -G Ninja -DQUORVEL_FUZZ=ON \
#     -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
# With g++ the targets link the small coverage driver of base/fuzz, and the libraries and the
# targets' own sources carry the trace-pc marks that driver counts (the top-level CMakeLists.txt
# names the libraries). Every target is made by quorvel_fuzz_target: clang's coverage is not
# trace-pc, so a target that linked the driver by hand under clang would see no marks and run
# blind.
set(QUORVEL_LIBFUZZER OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(QUORVEL_LIBFUZZER ON)
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    # clang 16 to 18 implement conditionally trivial special members but still announce the
    # older concepts level, which hides std::expected in libstdc++ 12.
    add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
  endif()
endif()

# quorvel_fuzz_target(NAME <target> SOURCES <file>... LIBS <lib>...): an executable whose
# sources define LLVMFuzzerTestOneInput, driven by libFuzzer or by the base/fuzz driver.
function(quorvel_fuzz_target)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(QUORVEL_LIBFUZZER)
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${F_NAME} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/base/fuzz/driver.cpp)
    # The target's own checks count as coverage; the driver's loop does not.
    set_source_files_properties(${F_SOURCES} PROPERTIES COMPILE_OPTIONS -fsanitize-coverage=trace-pc)
  endif()
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
endfunction()
