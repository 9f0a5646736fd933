# Tests of the EFI peripherals that describe the machine to the kernel and
# quiet it before the exit: the TPM event log table, the graphics mode with
# the framebuffer record, and the PCI bus-master stop, each on the firmware
# double with its devices, and the start-up flow with the real graphics
# set-up.

tarvo_efi_host32_test(efi_peripherals_b_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/main_road_doubles.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/main_road_fixture.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tpm_event_log_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/pci_bus_master_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/framebuffer_tests.cpp
  LIBS tarvo_efi_stub_host32 tarvo_fdt_host32)
target_compile_definitions(efi_peripherals_b_tests PRIVATE
  TARVO_EFI_FIXTURE_DIR="${CMAKE_CURRENT_BINARY_DIR}/main_road_fixtures")
