# Building freestanding ARM objects for the boot image.
#
# tarvo_image_objects(<name> ARCH <armv4|armv7>
#                     SOURCES <files...> [INCLUDES <dirs...>] [DEFINES <defs...>]
#                     [FLAGS <extra flags...>])
#
# Compiles each source (.cpp or .S) with clang for ARM state and records the
# object files in the global property TARVO_IMAGE_OBJECTS_<name>; the target
# <name>_image_objects builds them. The image link (image/) collects them.
#
# ARCH armv4 is for everything that runs on every supported processor (boot
# core, decompressor, device-tree library, string and division routines);
# armv7 is for the EFI stub, which only runs on processors with long
# descriptors.

find_program(TARVO_CLANG NAMES clang-14 clang REQUIRED)
find_program(TARVO_LLD NAMES ld.lld-14 ld.lld REQUIRED)
find_program(TARVO_OBJDUMP NAMES llvm-objdump-14 llvm-objdump)
find_program(TARVO_READELF NAMES llvm-readelf-14 llvm-readelf)
find_program(TARVO_OBJCOPY NAMES llvm-objcopy-14 llvm-objcopy)

set(TARVO_IMAGE_COMMON_FLAGS
  --target=arm-none-eabi -marm -mfloat-abi=soft -mno-unaligned-access
  -ffreestanding -nostdlib
  # Position independence: everything is reached relative to the program
  # counter. Hidden visibility (forced on every declaration by the included
  # header) keeps clang from going through a global offset table entry.
  -fPIC -fvisibility=hidden -include ${CMAKE_SOURCE_DIR}/image/image_visibility.h
  -fno-jump-tables
  -fno-stack-protector -fno-common
  -ffunction-sections -fdata-sections
  # Nothing walks the stack, so no frame pointer.
  -g -fomit-frame-pointer
  -Wall -Wextra
  -I${CMAKE_SOURCE_DIR})
# Built for size: the image's code and read-only data have a budget. A
# constant that only one function uses (its texts, mostly) goes into that
# function's literal pool, reached with one PC-relative add instead of a
# load of its offset, an add and the offset's word. Instruction sequences
# that repeat within a file become one routine that each place calls (or
# branches to). The passes that trade size for speed stay off: loop
# strength reduction, hoisting out of loops and sinking into them (of
# instructions and constants), the block reordering for fall-through and
# the scheduling after register allocation;
# common instructions at the end of two paths are sunk into their join, and
# common tails of two instructions merged. A component that sets its own
# optimisation level in FLAGS (the decoder, the memory copies, for speed)
# gets none of these.
set(TARVO_IMAGE_SIZE_FLAGS
  -Oz
  -mllvm -arm-promote-constant
  -mllvm -arm-promote-constant-max-size=256
  -mllvm -arm-promote-constant-max-total=4096
  -mllvm -enable-machine-outliner
  -mllvm -disable-lsr
  -mllvm -disable-machine-licm
  -mllvm -disable-machine-sink
  -mllvm -disable-constant-hoisting
  -mllvm -disable-block-placement
  -mllvm -disable-post-ra
  -mllvm -sink-common-insts
  -mllvm -tail-merge-size=2)
set(TARVO_IMAGE_CXX_FLAGS
  -std=c++17 -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-use-cxa-atexit)

function(tarvo_image_objects name)
  cmake_parse_arguments(A "" "ARCH" "SOURCES;INCLUDES;DEFINES;FLAGS" ${ARGN})
  if(A_ARCH STREQUAL "armv4")
    set(march -march=armv4)
  elseif(A_ARCH STREQUAL "armv7")
    set(march -march=armv7-a)
  else()
    message(FATAL_ERROR "tarvo_image_objects(${name}): ARCH must be armv4 or armv7")
  endif()
  set(include_flags)
  foreach(dir IN LISTS A_INCLUDES)
    get_filename_component(dir ${dir} ABSOLUTE)
    list(APPEND include_flags -I${dir})
  endforeach()
  set(define_flags)
  foreach(def IN LISTS A_DEFINES)
    list(APPEND define_flags -D${def})
  endforeach()
  set(level_flags ${TARVO_IMAGE_SIZE_FLAGS})
  foreach(flag IN LISTS A_FLAGS)
    if(flag MATCHES "^-O")
      set(level_flags)
    endif()
  endforeach()
  set(objects)
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(src_abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src_abs})
    set(obj ${CMAKE_BINARY_DIR}/image_objects/${name}/${rel}.o)
    get_filename_component(obj_dir ${obj} DIRECTORY)
    set(lang_flags)
    if(src MATCHES "\\.cpp$")
      set(lang_flags ${TARVO_IMAGE_CXX_FLAGS})
    endif()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${obj_dir}
      COMMAND ${TARVO_CLANG} ${TARVO_IMAGE_COMMON_FLAGS} ${level_flags} ${march} ${lang_flags}
              ${include_flags} ${define_flags} ${A_FLAGS}
              -MD -MF ${obj}.d -c ${src_abs} -o ${obj}
      DEPENDS ${src_abs}
      DEPFILE ${obj}.d
      COMMENT "Image object ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  add_custom_target(${name}_image_objects ALL DEPENDS ${objects})
  set_property(GLOBAL PROPERTY TARVO_IMAGE_OBJECTS_${name} ${objects})
endfunction()
