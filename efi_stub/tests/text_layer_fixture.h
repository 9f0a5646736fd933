// A firmware double and the option globals at their initial values, for
// the text layer's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "efi_stub/boot_options.h"
#include "efi_stub/graphics_option.h"
#include "efi_stub/tests/firmware_double.h"

class TextLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_options(); }
  void TearDown() override {
    EXPECT_EQ(fw.live_pool_count(), 0u) << fw.describe_leaks();
    EXPECT_EQ(fw.bad_free_count(), 0u);
    reset_options();
  }

  static void reset_options() {
    log_level = LOG_LEVEL_DEFAULT;
    kaslr_disabled = 1;
    initrd_disabled = 0;
    virtual_map_disabled = 0;
    pci_dma_disable_at_exit = 0;
    framebuffer_request = {};
  }

  firmware_double fw;
};
