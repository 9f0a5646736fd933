# Tests of the EFI stub's main road: entry flow, processor check, kernel
# placement, memory map and exit, hand-over tree, on the firmware double.

# The device-tree library, built again for the 32-bit host.
file(GLOB efi_fdt_host32_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fdt/*.cpp)
list(SORT efi_fdt_host32_sources)
if(NOT TARGET tarvo_fdt_host32)
  add_library(tarvo_fdt_host32 STATIC ${efi_fdt_host32_sources})
  target_include_directories(tarvo_fdt_host32 PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(tarvo_fdt_host32 PUBLIC ${TARVO_HOST32_FLAGS} PRIVATE -Wall -Wextra)
  target_link_options(tarvo_fdt_host32 PUBLIC ${TARVO_HOST32_FLAGS})
endif()

# Device-tree fixtures, compiled with dtc.
find_program(TARVO_DTC dtc REQUIRED)
set(efi_fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/main_road_fixtures)
file(GLOB efi_fixture_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/*.dts)
set(efi_fixtures)
foreach(dts IN LISTS efi_fixture_sources)
  get_filename_component(name ${dts} NAME_WE)
  set(dtb ${efi_fixture_dir}/${name}.dtb)
  add_custom_command(
    OUTPUT ${dtb}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${efi_fixture_dir}
    COMMAND ${TARVO_DTC} -q -I dts -O dtb -o ${dtb} ${dts}
    DEPENDS ${dts}
    COMMENT "Device-tree fixture ${name}.dtb"
    VERBATIM)
  list(APPEND efi_fixtures ${dtb})
endforeach()
add_custom_target(efi_main_road_fixtures DEPENDS ${efi_fixtures})

# The processor and boot-core doubles and the scripted peripherals are
# sources of the program itself, so that they stand in for the stub's own
# definitions of the same names.
tarvo_efi_host32_test(efi_main_road_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/main_road_doubles.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/main_road_fixture.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/placement_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/memory_map_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/handover_tree_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/scripted_peripherals.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/entry_tests.cpp
  LIBS tarvo_efi_stub_host32 tarvo_fdt_host32)
add_dependencies(efi_main_road_tests efi_main_road_fixtures)
target_compile_definitions(efi_main_road_tests PRIVATE TARVO_EFI_FIXTURE_DIR="${efi_fixture_dir}")
