# Fuzz targets: built with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and run by CTest for a bounded number of runs.
#
# tarvo_fuzz_target(<name> SOURCES <files...> [HARNESS <files...>]
#                   [INCLUDES <dirs...>] [LIBS <link flags...>] [CORPUS <dir>]
#                   [RUNS <n>] [DEPENDS <files...>])
#
# SOURCES carry libFuzzer's coverage instrumentation. HARNESS files (the
# entry point, the comparison with a reference, its bookkeeping) get the
# sanitizers but no coverage: their branches and string work say nothing
# about the code under test, and tracing them cost time and steered the
# fuzzer towards them. DEPENDS names further inputs, such as sources that
# a wrapper source includes.

find_program(TARVO_CLANGXX NAMES clang++-14 clang++)

# A fuzz target is one clang command over all its sources, so no generator
# tracks the headers it includes; every header of the project counts as an
# input instead.
file(GLOB_RECURSE TARVO_FUZZ_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/*.h)
list(FILTER TARVO_FUZZ_HEADERS EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/build")

function(tarvo_fuzz_target name)
  cmake_parse_arguments(A "" "CORPUS;RUNS" "SOURCES;HARNESS;INCLUDES;LIBS;FLAGS;DEPENDS" ${ARGN})
  if(NOT TARVO_CLANGXX)
    message(WARNING "clang++ not found: fuzz target ${name} left out")
    return()
  endif()
  if(NOT A_RUNS)
    set(A_RUNS 20000)
  endif()
  set(srcs)
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(src ${src} ABSOLUTE)
    list(APPEND srcs ${src})
  endforeach()
  set(include_flags -I${CMAKE_SOURCE_DIR})
  foreach(dir IN LISTS A_INCLUDES)
    get_filename_component(dir ${dir} ABSOLUTE)
    list(APPEND include_flags -I${dir})
  endforeach()
  set(common_flags -std=c++17 -g -O1 -fno-sanitize-recover=all ${include_flags} ${A_FLAGS})
  set(harness_commands)
  set(harness_objects)
  set(harness_srcs)
  foreach(src IN LISTS A_HARNESS)
    get_filename_component(src ${src} ABSOLUTE)
    get_filename_component(stem ${src} NAME_WE)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${name}_harness/${stem}.o)
    list(APPEND harness_commands
         COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${name}_harness
         COMMAND ${TARVO_CLANGXX} ${common_flags} -fsanitize=address,undefined -c ${src} -o ${object})
    list(APPEND harness_objects ${object})
    list(APPEND harness_srcs ${src})
  endforeach()
  # Not the bare target name: Ninja would see the file and the target as one.
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/${name}.fuzzer)
  add_custom_command(
    OUTPUT ${exe}
    ${harness_commands}
    COMMAND ${TARVO_CLANGXX} ${common_flags} -fsanitize=fuzzer,address,undefined
            ${srcs} ${harness_objects} ${A_LIBS} -o ${exe}
    DEPENDS ${srcs} ${harness_srcs} ${A_DEPENDS} ${TARVO_FUZZ_HEADERS}
    COMMENT "Fuzz target ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${exe})
  set(corpus_args)
  if(A_CORPUS)
    get_filename_component(corpus ${A_CORPUS} ABSOLUTE)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    add_test(NAME ${name}
             COMMAND sh -c "rm -rf '${work}' && mkdir -p '${work}' && cp -r '${corpus}'/. '${work}'/ && '${exe}' -runs=${A_RUNS} -max_len=65536 '${work}'")
  else()
    add_test(NAME ${name} COMMAND ${exe} -runs=${A_RUNS} -max_len=65536)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()
