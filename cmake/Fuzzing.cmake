# The fuzzer build (KELVARO_BUILD_FUZZERS): clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer. Every object gets the coverage instrumentation that libFuzzer steers
# by; only the fuzz targets link libFuzzer itself, with its main (fuzz/CMakeLists.txt).
if(NOT KELVARO_BUILD_FUZZERS)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KELVARO_BUILD_FUZZERS needs clang with libFuzzer: -DCMAKE_CXX_COMPILER=clang++-16")
endif()
if(KELVARO_SANITIZE)
  message(FATAL_ERROR "KELVARO_BUILD_FUZZERS brings its own sanitizers: leave KELVARO_SANITIZE empty")
endif()

# libstdc++ 12 declares std::expected only when __cpp_concepts >= 202002L, and clang 16 reports
# 201907L, although it has every language feature that <expected> uses. When <expected> is missing
# for that reason, the predefined value is replaced on the command line: -U first, so that the -D
# is a fresh definition and no warning needs silencing. Nothing changes for a clang whose own value
# is already high enough.
include(CheckCXXSourceCompiles)
set(kelvaro_expected_probe "#include <expected>\nint main() { std::expected<int, int> e = 0; return *e; }")
check_cxx_source_compiles("${kelvaro_expected_probe}" KELVARO_HAVE_EXPECTED)
if(NOT KELVARO_HAVE_EXPECTED)
  set(CMAKE_REQUIRED_FLAGS "-U__cpp_concepts -D__cpp_concepts=202002L")
  check_cxx_source_compiles("${kelvaro_expected_probe}" KELVARO_HAVE_EXPECTED_WITH_CONCEPTS_2020)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT KELVARO_HAVE_EXPECTED_WITH_CONCEPTS_2020)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot compile <expected> with this standard library")
  endif()
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
