# Tests of the EFI stub's text layer: console and messages, formatter,
# command line, boot options and graphics option.

# The text layer alone, so its tests link without the rest of the stub.
set(efi_text_layer_sources
  ${CMAKE_CURRENT_SOURCE_DIR}/boot_options.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/command_line.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/format.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/graphics_option.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/log.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/system_table.cpp)
tarvo_efi_host32_library(tarvo_efi_text_layer_host32 SOURCES ${efi_text_layer_sources})

tarvo_efi_host32_test(efi_text_layer_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/double_self_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/format_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/c_library_format.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/log_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/command_line_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/boot_options_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/graphics_option_tests.cpp
  LIBS tarvo_efi_text_layer_host32)

# The text layer under libFuzzer with the address and undefined-behaviour
# sanitizers, built as the same 32-bit program as the tests.
tarvo_fuzz_target(efi_text_layer_fuzz
  SOURCES
    ${efi_text_layer_sources}
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/firmware_double.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/text_layer_fuzz.cpp
  FLAGS -m32
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz_corpus
  RUNS 200000)
