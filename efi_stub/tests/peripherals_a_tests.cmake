# Tests of the EFI peripherals that gather the boot's inputs: Secure Boot
# state, "dtb=" files, the initrd from its device path and the random seed
# table, each on the firmware double with its peripheral protocols, and the
# start-up flow with all four real.

tarvo_efi_host32_test(efi_peripherals_a_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/main_road_doubles.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/main_road_fixture.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/secure_boot_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/dtb_files_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/initrd_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/random_seed_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/peripherals_flow_tests.cpp
  LIBS tarvo_efi_stub_host32 tarvo_fdt_host32)
target_compile_definitions(efi_peripherals_a_tests PRIVATE
  TARVO_EFI_FIXTURE_DIR="${CMAKE_CURRENT_BINARY_DIR}/main_road_fixtures")

# The "dtb=" loader under libFuzzer with the address and undefined-behaviour
# sanitizers (32-bit, as the tests): arbitrary load options against a small
# file system of its own, with the page helpers over host memory.
tarvo_fuzz_target(efi_dtb_files_fuzz
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/dtb_files.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/boot_options.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/command_line.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/format.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/graphics_option.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/log.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/system_table.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/firmware_double.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/dtb_files_fuzz.cpp
  FLAGS -m32
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/tests/dtb_files_fuzz_corpus
  RUNS 100000)
