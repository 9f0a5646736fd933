// The random seed table and random bytes, on the firmware double's RNG
// protocol and configuration tables.
#include "efi_stub/random_seed.h"

#include <string.h>

#include <memory>

#include "efi_stub/boot_options.h"
#include "efi_stub/tests/firmware_double_peripherals.h"
#include "efi_stub/tests/main_road_fixture.h"

namespace {

// Checks how the random seed table is built, replaced or left alone, and how plain random bytes
// are read. A case chooses whether the RNG protocol exists, what table the boot loader left and
// which call fails; the test then follows the seed bytes through the pool blocks. A new table
// holds the fresh bytes first and the inherited ones after them. Each source counts up from its
// own first byte, so the content shows where it came from. The recorder keeps the bytes of freed
// blocks, so clearing can be checked after the free.
EFI_HANDLE const RNG_HANDLE = reinterpret_cast<EFI_HANDLE>(0x3000);
constexpr UINT8 OLD_SEED_FIRST_BYTE = 0xC0;

const char *const ALLOCATION_WARNING = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n";
const char *const SEED_WARNING = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n";
// Has no newline at its end, unlike the two above. The console is compared as a whole, so these
// strings must match to the last character.
const char *const RETAINING_WARNING = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

class random_seed_test : public main_road_test {
 protected:
  pool_free_recorder freed{fw};

  // A boot loader's table of `size` seed bytes, in pool memory.
  rng_seed_table *install_old_table(UINT32 size) {
    // Taken from the firmware double's pool, so that the code under test can free it and the
    // live-block count includes it.
    auto *table = static_cast<rng_seed_table *>(fw.allocate_pool(EfiACPIReclaimMemory, sizeof(rng_seed_table) + size));
    table->size = size;
    for (UINT32 i = 0; i < size; i++)
      table->bits[i] = static_cast<UINT8>(OLD_SEED_FIRST_BYTE + i);
    services.install_table(RNG_SEED_TABLE_GUID, table);
    return table;
  }
  // True for size 0, which lets the cases without inherited bytes use the same check.
  static bool holds_old_seed(const UINT8 *bits, UINT32 size) {
    for (UINT32 i = 0; i < size; i++)
      if (bits[i] != static_cast<UINT8>(OLD_SEED_FIRST_BYTE + i))
        return false;
    return true;
  }
  // from lets the caller skip a header that is meant to survive.
  static bool all_zero(const std::vector<UINT8> &bytes, size_t from = 0) {
    for (size_t i = from; i < bytes.size(); i++)
      if (bytes[i] != 0)
        return false;
    return true;
  }
};

enum class fresh { raw, fallback };
// Not 0, because an empty table of size 0 is a case of its own.
constexpr int NO_OLD_TABLE = -1;
// Cannot be mistaken for a real size, as a new table holds at least the fresh bytes.
constexpr UINT32 NO_NEW_TABLE = 0;

struct seed_case {
  const char *what;
  bool rng_offered;
  int old_size;  // NO_OLD_TABLE: none
  // What the generator answers when asked for the raw algorithm; default_status is its answer for
  // the default one.
  EFI_STATUS raw_status;
  EFI_STATUS default_status;
  efi_service failing_service;  // efi_service::Count: none
  EFI_STATUS failure;
  EFI_STATUS expected;
  UINT32 expected_size;  // of the new table; NO_NEW_TABLE: none installed
  // Looked at only when a new table is expected.
  fresh expected_fresh;
  unsigned expected_rng_calls;
  std::string expected_console;
};
void PrintTo(const seed_case &c, std::ostream *out) { *out << c.what; }

constexpr efi_service NONE = efi_service::Count;

class seed_case_test : public random_seed_test, public ::testing::WithParamInterface<seed_case> {};

TEST_P(seed_case_test, installs_or_leaves_the_table) {
  const seed_case &c = GetParam();
  // The protocol exists only while this object does, so a case without the protocol leaves it
  // empty.
  std::unique_ptr<rng_double> rng;
  if (c.rng_offered) {
    rng = std::make_unique<rng_double>(services, RNG_HANDLE);
    rng->raw_status = c.raw_status;
    rng->default_status = c.default_status;
  }
  rng_seed_table *old = c.old_size == NO_OLD_TABLE ? nullptr : install_old_table(static_cast<UINT32>(c.old_size));
  // Armed last, right before the call under test, because it hits the first use of the service.
  if (c.failing_service != NONE)
    fw.fail_nth_call(c.failing_service, 1, c.failure);

  EXPECT_EQ(install_rng_seed_table(), c.expected);
  EXPECT_EQ(console(), c.expected_console);
  if (rng) {
    ASSERT_EQ(rng->calls().size(), c.expected_rng_calls);
    for (size_t i = 0; i < rng->calls().size(); i++) {
      // The raw algorithm may be asked only once, and only as the first request.
      EXPECT_EQ(rng->calls()[i].raw, i == 0) << "the raw algorithm first, then the default";
      EXPECT_EQ(rng->calls()[i].length, RNG_SEED_FRESH_BYTES);
    }
  }

  const auto *table = static_cast<const rng_seed_table *>(services.table(RNG_SEED_TABLE_GUID));
  bool taken_over = false;
  if (c.expected_size == NO_NEW_TABLE) {
    // With no old table both pointers are null, so this covers that case too.
    EXPECT_EQ(table, old) << "the configuration table is left as it was";
    EXPECT_EQ(services.table_count(), old ? 1u : 0u);
  } else {
    ASSERT_NE(table, nullptr);
    // Even when the old seed is not taken over, the new table takes its place in the configuration
    // table.
    ASSERT_NE(table, old);
    ASSERT_EQ(table->size, c.expected_size);
    const auto &block = fw.live_pool_blocks().at(const_cast<rng_seed_table *>(table));
    EXPECT_EQ(block.type, EfiACPIReclaimMemory);
    // The block is exactly as long as header and seed. For an old seed of 16 bytes the seed part
    // is 32 + 16 = 48.
    EXPECT_EQ(block.size, sizeof(rng_seed_table) + c.expected_size);
    UINT8 first = c.expected_fresh == fresh::raw ? rng_double::RAW_FIRST_BYTE : rng_double::DEFAULT_FIRST_BYTE;
    for (UINT32 i = 0; i < RNG_SEED_FRESH_BYTES; i++)
      ASSERT_EQ(table->bits[i], static_cast<UINT8>(first + i)) << "fresh byte " << i;
    // For example 544 - 32 = 512 inherited bytes, or 32 - 32 = 0 when the old seed was left alone.
    UINT32 inherited = c.expected_size - RNG_SEED_FRESH_BYTES;
    EXPECT_TRUE(holds_old_seed(table->bits + RNG_SEED_FRESH_BYTES, inherited));
    taken_over = inherited > 0;
  }

  // The old table: cleared and freed when its seed moved, else untouched.
  if (old) {
    const pool_free_recorder::freed_block *freed_old = freed.find(old);
    if (taken_over) {
      ASSERT_NE(freed_old, nullptr);
      ASSERT_EQ(freed_old->bytes.size(), sizeof(rng_seed_table) + c.old_size);
      // Copied out because the recorded block is a plain byte vector.
      rng_seed_table header;
      memcpy(&header, freed_old->bytes.data(), sizeof(header));
      EXPECT_EQ(header.size, static_cast<UINT32>(c.old_size)) << "the size field stays";
      EXPECT_TRUE(all_zero(freed_old->bytes, sizeof(rng_seed_table))) << "old seed bytes not cleared";
    } else {
      // Must hold before the next two checks, which read the old table in place.
      EXPECT_EQ(freed_old, nullptr);
      EXPECT_EQ(old->size, static_cast<UINT32>(c.old_size));
      EXPECT_TRUE(holds_old_seed(old->bits, old->size));
    }
  }

  // A new table that was not installed went back cleared.
  size_t other_frees = freed.freed().size() - (taken_over ? 1 : 0);
  if (c.expected_size == NO_NEW_TABLE && other_frees > 0) {
    ASSERT_EQ(other_frees, 1u);
    const auto &dropped = freed.freed().back();
    EXPECT_NE(dropped.address, old);
    // all_zero() is true for an empty vector, so the record must first be shown to hold bytes.
    EXPECT_FALSE(dropped.bytes.empty());
    EXPECT_TRUE(all_zero(dropped.bytes)) << "a dropped seed must be cleared before it is freed";
  } else {
    EXPECT_EQ(other_frees, 0u);
  }
  // One for an installed new table and one for an old table that was kept. The 513-byte case
  // leaves 2 blocks, the 512-byte case 1.
  size_t expected_live = (table && table != old ? 1 : 0) + (old && !taken_over ? 1 : 0);
  EXPECT_EQ(fw.live_pool_count(), expected_live) << leaks();
  EXPECT_EQ(fw.bad_free_count(), 0u);
}

// An old seed is taken over whole from 1 to 512 bytes and never cut down: 512 gives 544, 513 gives
// 32. Only EFI_UNSUPPORTED from the raw algorithm leads to the default one; another error ends the
// attempt. A failed allocation expects 0 generator calls, so memory is obtained before any seed is
// drawn. The retaining line is expected only when there is an old table to retain.
INSTANTIATE_TEST_SUITE_P(
    cases, seed_case_test,
    ::testing::Values(
        seed_case{"no RNG protocol: silent, old table kept", false, 16, 0, 0, NONE, 0, EFI_NOT_FOUND, NO_NEW_TABLE,
                  fresh::raw, 0, ""},
        seed_case{"no boot loader's table", true, NO_OLD_TABLE, EFI_SUCCESS, EFI_SUCCESS, NONE, 0, EFI_SUCCESS, 32,
                  fresh::raw, 1, ""},
        seed_case{"boot loader's seed of 512 bytes taken over", true, 512, EFI_SUCCESS, EFI_SUCCESS, NONE, 0,
                  EFI_SUCCESS, 544, fresh::raw, 1, ""},
        seed_case{"boot loader's seed of 513 bytes left alone", true, 513, EFI_SUCCESS, EFI_SUCCESS, NONE, 0,
                  EFI_SUCCESS, 32, fresh::raw, 1, ""},
        seed_case{"boot loader's empty table left alone", true, 0, EFI_SUCCESS, EFI_SUCCESS, NONE, 0, EFI_SUCCESS,
                  32, fresh::raw, 1, ""},
        seed_case{"raw algorithm unsupported: default one", true, 16, EFI_UNSUPPORTED, EFI_SUCCESS, NONE, 0,
                  EFI_SUCCESS, 48, fresh::fallback, 2, ""},
        seed_case{"raw algorithm fails", true, 16, EFI_DEVICE_ERROR, EFI_SUCCESS, NONE, 0, EFI_DEVICE_ERROR,
                  NO_NEW_TABLE, fresh::raw, 1, std::string(SEED_WARNING) + RETAINING_WARNING},
        seed_case{"default algorithm fails too", true, NO_OLD_TABLE, EFI_UNSUPPORTED, EFI_NOT_READY, NONE, 0,
                  EFI_NOT_READY, NO_NEW_TABLE, fresh::raw, 2, SEED_WARNING},
        seed_case{"installation fails", true, 16, EFI_SUCCESS, EFI_SUCCESS, efi_service::InstallConfigurationTable,
                  EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, NO_NEW_TABLE, fresh::raw, 1,
                  std::string(SEED_WARNING) + RETAINING_WARNING},
        seed_case{"allocation fails", true, NO_OLD_TABLE, EFI_SUCCESS, EFI_SUCCESS, efi_service::AllocatePool,
                  EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, NO_NEW_TABLE, fresh::raw, 0, ALLOCATION_WARNING},
        seed_case{"allocation fails with a boot loader's table", true, 16, EFI_SUCCESS, EFI_SUCCESS,
                  efi_service::AllocatePool, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, NO_NEW_TABLE, fresh::raw, 0,
                  std::string(ALLOCATION_WARNING) + RETAINING_WARNING}));

TEST_F(random_seed_test, quiet_hides_the_warnings) {
  rng_double rng(services, RNG_HANDLE);
  rng.raw_status = EFI_DEVICE_ERROR;
  // Gives the code a table to retain, so both warnings would be due at the normal log level.
  install_old_table(8);
  log_level = 4;
  EXPECT_EQ(install_rng_seed_table(), EFI_DEVICE_ERROR);
  EXPECT_EQ(console(), "");
}

TEST_F(random_seed_test, random_bytes_come_from_the_default_algorithm) {
  UINT8 bytes[4] = {};
  // Has to run before the generator below is created.
  EXPECT_EQ(read_random_bytes(sizeof(bytes), bytes), EFI_NOT_FOUND) << "no RNG protocol";

  rng_double rng(services, RNG_HANDLE);
  EXPECT_EQ(read_random_bytes(sizeof(bytes), bytes), EFI_SUCCESS);
  ASSERT_EQ(rng.calls().size(), 1u);
  EXPECT_TRUE(rng.calls()[0].default_algorithm);
  EXPECT_EQ(rng.calls()[0].length, 4u);
  // The last byte shows that the whole buffer was filled.
  EXPECT_EQ(bytes[3], rng_double::DEFAULT_FIRST_BYTE + 3);

  // The generator's error is returned as it is.
  rng.default_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(read_random_bytes(sizeof(bytes), bytes), EFI_DEVICE_ERROR);
}

}  // namespace
