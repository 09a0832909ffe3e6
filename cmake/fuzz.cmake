# Fuzzing build (-DQUORVEL_FUZZ=ON; the sanitizers are set in the top-level CMakeLists.txt).
# With g++ the targets link the small coverage driver of base/fuzz; with clang (16 or later,
# Debian: clang-16 and libclang-rt-16-dev) they link libFuzzer and the libraries carry its
# coverage instrumentation:
#   cmake -S . -B build-fuzz -G Ninja -DQUORVEL_FUZZ=ON \
#     -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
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
  endif()
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
endfunction()
