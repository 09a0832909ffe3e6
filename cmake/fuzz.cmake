# Fuzzing build (-DQUORVEL_FUZZ=ON): every library is compiled with coverage for libFuzzer and
# with AddressSanitizer and UndefinedBehaviorSanitizer; quorvel_fuzzer() adds one target.
# Needs clang with its libFuzzer runtime (Debian: clang-16, libclang-rt-16-dev), e.g.
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#     -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DQUORVEL_FUZZ=ON
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUORVEL_FUZZ needs clang (libFuzzer): set CMAKE_CXX_COMPILER=clang++-16")
endif()
add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  # clang 16 to 18 implement conditionally trivial special members but still announce the
  # older concepts level, which hides std::expected in libstdc++ 12.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()

# quorvel_fuzzer(NAME <target> SOURCES <file>... LIBS <lib>...)
function(quorvel_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()
