# libFuzzer targets, built only with -DTARNWICK_FUZZ=ON in a build directory of their own:
#
#   cmake -S . -B build-fuzz -DTARNWICK_FUZZ=ON -DTARNWICK_TESTS=OFF
#   cmake --build build-fuzz --target fuzz_all
#   fuzz/run 600
#
# The service's sources are compiled a second time into tarnwick_fuzz_core, with
# AddressSanitizer, UndefinedBehaviorSanitizer (every report fatal) and coverage
# instrumentation; tarnwick_core and the binary stay as they are.
#
# Compilers: clang from version 16 on builds with its own -fsanitize=fuzzer. clang 14 (the
# one Debian 12 ships) cannot compile the sources at all: libstdc++ 12 offers std::expected
# only to compilers with C++20 concepts complete (__cpp_concepts >= 202002L), which clang
# 14 does not claim. With g++ the coverage comes from -fsanitize-coverage=trace-pc,trace-cmp
# turned into libFuzzer's 8-bit counters by fuzz/coverage_bridge.cpp, linked against the
# libFuzzer runtime of Debian's libclang-rt-14-dev (it is built against libstdc++, so it
# links with g++ code).

set(TARNWICK_FUZZ_TARGETS
  fuzz_mcp_line
  fuzz_run_request
  fuzz_http_session
  fuzz_http_parse
  fuzz_flags
  fuzz_line_cutter
  fuzz_sanitize_args
  fuzz_response_encoder
  fuzz_body_reader
)

set(tarnwickFuzzSanitize
  -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "TARNWICK_FUZZ: clang ${CMAKE_CXX_COMPILER_VERSION} cannot compile "
            "std::expected with libstdc++; configure with g++ (the default compiler)")
  endif()
  set(tarnwickFuzzCoverage -fsanitize=fuzzer-no-link)
  set(tarnwickFuzzLink -fsanitize=fuzzer)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  file(GLOB tarnwickLibFuzzerCandidates
    /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
  list(SORT tarnwickLibFuzzerCandidates)
  list(REVERSE tarnwickLibFuzzerCandidates)
  list(GET tarnwickLibFuzzerCandidates 0 tarnwickLibFuzzerDefault)
  set(TARNWICK_LIBFUZZER "${tarnwickLibFuzzerDefault}" CACHE FILEPATH
      "libFuzzer runtime archive (Debian: libclang-rt-14-dev)")
  if(NOT EXISTS "${TARNWICK_LIBFUZZER}")
    message(FATAL_ERROR "TARNWICK_FUZZ: no libFuzzer runtime; install libclang-rt-14-dev "
            "or set TARNWICK_LIBFUZZER")
  endif()
  add_library(tarnwick_fuzz_bridge STATIC fuzz/coverage_bridge.cpp)
  target_compile_options(tarnwick_fuzz_bridge PRIVATE -O2)
  set(tarnwickFuzzCoverage -fsanitize-coverage=trace-pc,trace-cmp)
  set(tarnwickFuzzLink
    -Wl,--wrap=__sanitizer_cov_trace_pc
    tarnwick_fuzz_bridge ${TARNWICK_LIBFUZZER})
else()
  message(FATAL_ERROR "TARNWICK_FUZZ: needs g++ or clang >= 16")
endif()

add_library(tarnwick_fuzz_core STATIC ${TARNWICK_SOURCES})
target_include_directories(tarnwick_fuzz_core PUBLIC src)
target_compile_options(tarnwick_fuzz_core PUBLIC ${tarnwickFuzzSanitize} ${tarnwickFuzzCoverage})
target_link_options(tarnwick_fuzz_core PUBLIC ${tarnwickFuzzSanitize})
target_include_directories(tarnwick_fuzz_core PRIVATE ${TARNWICK_LIBURING_INCLUDE})
target_link_libraries(tarnwick_fuzz_core PUBLIC
  Boost::headers Boost::json PkgConfig::RE2 PkgConfig::CTEMPLATE Threads::Threads
  ${TARNWICK_LIBURING_ARCHIVE})

add_custom_target(fuzz_all)
foreach(target ${TARNWICK_FUZZ_TARGETS})
  add_executable(${target} fuzz/${target}.cpp)
  target_link_libraries(${target} PRIVATE tarnwick_fuzz_core ${tarnwickFuzzLink})
  target_compile_definitions(${target} PRIVATE TARNWICK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_all ${target})
endforeach()
