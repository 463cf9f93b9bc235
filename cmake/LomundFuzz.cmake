# The fuzz build (-DLOMUND_FUZZ=ON, made by scripts/fuzz in build/fuzz): every
# library carries libFuzzer's coverage instrumentation with AddressSanitizer
# and UndefinedBehaviorSanitizer; tests/fuzz adds one program per target.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "LOMUND_FUZZ needs clang (scripts/fuzz configures it)")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# clang 14 cannot build libstdc++'s std::source_location; this header supplies it.
add_compile_options("SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/../tests/fuzz/compat/source_location.h")

# Every target's program; scripts/fuzz builds this.
add_custom_target(lomund_fuzz_targets)

# lomund_fuzz_target(<name> SOURCES ... [LIBS ...] [OPTIONS ...])
# A libFuzzer program fuzz_<name>, seeded from tests/fuzz/corpus/<name>/.
# OPTIONS are libFuzzer flags of this target (for example -max_len=4096).
# build/fuzz/fuzz-targets/<name> tells scripts/fuzz where all of it is.
function(lomund_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;OPTIONS" ${ARGN})
  set(program fuzz_${name})
  add_executable(${program} ${ARG_SOURCES})
  target_link_libraries(${program} PRIVATE ${ARG_LIBS})
  target_link_options(${program} PRIVATE -fsanitize=fuzzer)
  add_dependencies(lomund_fuzz_targets ${program})
  set(corpus ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus in ${corpus}")
  endif()
  list(JOIN ARG_OPTIONS " " options)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${name}
       CONTENT "program=$<TARGET_FILE:${program}>\ncorpus=${corpus}\noptions=${options}\n")
endfunction()
