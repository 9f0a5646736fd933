// The TPM event log table: which log is taken, how much of it is copied,
// how many bytes of final events are counted, and what a failure leaves.
#include <string.h>
#include <sys/mman.h>

#include "efi_stub/tests/firmware_double_devices.h"
#include "efi_stub/tests/main_road_fixture.h"
#include "efi_stub/tpm_event_log.h"

namespace {

EFI_HANDLE const TPM_HANDLE = reinterpret_cast<EFI_HANDLE>(0x7000);

constexpr UINT16 SHA1 = 0x0004;
constexpr UINT16 SHA256 = 0x000B;
constexpr UINT16 SM3 = 0x0012;

// Used both for what a header lists and for what an event carries, so a test can let the two
// disagree.
struct algorithm {
  UINT16 id;
  UINT16 digest_size;
};
const std::vector<algorithm> SHA1_AND_SHA256 = {{SHA1, 20}, {SHA256, 32}};

// Low byte first, the order in which the stub reads its fields; bits above the low 16 are dropped.
void put_u16(std::vector<UINT8> &out, UINT32 value) {
  out.push_back(static_cast<UINT8>(value));
  out.push_back(static_cast<UINT8>(value >> 8));
}
// Low half first: 0x12345678 becomes 78 56 34 12.
void put_u32(std::vector<UINT8> &out, UINT32 value) {
  put_u16(out, value & 0xFFFF);
  put_u16(out, value >> 16);
}
void append(std::vector<UINT8> &out, const std::vector<UINT8> &more) { out.insert(out.end(), more.begin(), more.end()); }

// A SHA-1 format event with `data_size` bytes of data.
std::vector<UINT8> sha1_event(UINT32 type, UINT32 data_size) {
  // The fixed part is 4 + 4 + 20 + 4 = 32 bytes with the data size at offset 28, so 9 data bytes
  // make an event of 41.
  std::vector<UINT8> e;
  put_u32(e, 0);
  put_u32(e, type);
  e.resize(e.size() + 20, 0x5A);
  put_u32(e, data_size);
  e.resize(e.size() + data_size, 0x3C);
  return e;
}

// The header event that opens a crypto-agile TPM log ("Spec ID Event03").
std::vector<UINT8> spec_id_header(const std::vector<algorithm> &algorithms,
                                  const char *signature = "Spec ID Event03") {
  // Takes 16 bytes, the 15 characters and their terminator, so a replacement signature must be
  // just as long.
  std::vector<UINT8> data(signature, signature + 16);
  put_u32(data, 0);            // platform class
  data.insert(data.end(), {0, 2, 0, 2});  // version minor, major, errata, uintn size
  // Lands at offset 56 of the event (32 + 16 + 4 + 4), and the list at 60, where the stub looks
  // for them.
  put_u32(data, static_cast<UINT32>(algorithms.size()));
  for (const algorithm &a : algorithms) {
    put_u16(data, a.id);
    put_u16(data, a.digest_size);
  }
  data.push_back(0);  // no vendor information
  std::vector<UINT8> e;
  // The stub accepts the header only with PCR index 0, event type 3 and an all-zero digest; the
  // header cases below break one of these at a time.
  put_u32(e, 0);
  put_u32(e, 3);
  e.resize(e.size() + 20, 0);
  // The data is built first because its length has to be written ahead of it.
  put_u32(e, static_cast<UINT32>(data.size()));
  append(e, data);
  return e;
}

// A crypto-agile event with one digest per listed algorithm.
std::vector<UINT8> agile_event(UINT32 type, const std::vector<algorithm> &digests, UINT32 data_size,
                               UINT32 digest_count = ~0u) {
  std::vector<UINT8> e;
  put_u32(e, 7);
  put_u32(e, type);
  // ~0u means the true number of digests; another value is written as it is, so that the count can
  // contradict the header.
  put_u32(e, digest_count == ~0u ? static_cast<UINT32>(digests.size()) : digest_count);
  for (const algorithm &a : digests) {
    put_u16(e, a.id);
    // Writes as many bytes as the caller's list says, while the stub steps over the digest by the
    // size in the header. The two must agree for the fields behind it to be found.
    e.resize(e.size() + a.digest_size, 0xD1);
  }
  put_u32(e, data_size);
  e.resize(e.size() + data_size, 0xE2);
  return e;
}

// An event without data whose data size says `size`.
std::vector<UINT8> with_data_size(std::vector<UINT8> event, UINT32 size) {
  memcpy(&event[event.size() - 4], &size, sizeof(size));
  return event;
}

// A log of the header, one ordinary event and the last event; last_entry
// names where the last event begins.
tcg2_double::event_log crypto_agile_log(const std::vector<UINT8> &header, const std::vector<UINT8> &last) {
  tcg2_double::event_log log;
  log.status = EFI_SUCCESS;
  log.bytes = header;
  append(log.bytes, agile_event(1, SHA1_AND_SHA256, 5));
  // Taken between the two appends, so it is the offset at which the last event begins. With the
  // usual two-algorithm header that is 69 + 77 = 146.
  log.last_entry = log.bytes.size();
  log.has_last_entry = true;
  append(log.bytes, last);
  // Non-zero filler, so that copying past the last event would spoil the zero tail that
  // publish_and_check looks at.
  log.bytes.resize(log.bytes.size() + 40, 0xEE);  // firmware room behind the log
  return log;
}

// The highest page that this 32-bit host program can map (the kernel keeps
// the last ones), for a log that must lie just below 4 GiB.
class top_page {
 public:
  top_page() {
    for (UINTN at = 0xFFFFF000; !start_ && at >= 0xF0000000; at -= PAGE) {
      void *p = mmap(reinterpret_cast<void *>(at), PAGE, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (p == reinterpret_cast<void *>(at))
        start_ = static_cast<UINT8 *>(p);
      else if (p != MAP_FAILED)
        munmap(p, PAGE);
    }
  }
  ~top_page() {
    if (start_)
      munmap(start_, PAGE);
  }
  top_page(const top_page &) = delete;
  top_page &operator=(const top_page &) = delete;

  static constexpr UINTN PAGE = 4096;
  UINT8 *start() const { return start_; }

 private:
  UINT8 *start_ = nullptr;
};

// A test fills in tcg2.crypto_agile or tcg2.sha1 and then publishes. The double is built on the
// base class's services, which exist before this member is constructed.
class tpm_event_log_test : public main_road_test {
 protected:
  tcg2_double tcg2{services, TPM_HANDLE};

  const tpm_event_log_table *published() const {
    return static_cast<const tpm_event_log_table *>(services.table(TPM_EVENT_LOG_TABLE_GUID));
  }

  // Publishes and checks the table's frame: pool type and size, the copied
  // log and the zero tail.
  const tpm_event_log_table *publish_and_check(const tcg2_double::event_log &source) {
    publish_tpm_event_log();
    const tpm_event_log_table *table = published();
    if (!table) {
      ADD_FAILURE() << "no table installed";
      return nullptr;
    }
    // at() throws when the table is not a live pool block, so a table that was installed and then
    // freed fails here.
    const auto &block = fw.live_pool_blocks().at(const_cast<tpm_event_log_table *>(table));
    EXPECT_EQ(block.type, EfiLoaderData);
    // The 12 bytes are all that surrounds the log: the fields ahead of it and the three zero bytes
    // behind it.
    EXPECT_EQ(block.size, 12u + table->log_size);
    EXPECT_EQ(0, memcmp(table->log, source.bytes.data(), table->log_size));
    const UINT8 *tail = table->log + table->log_size;
    EXPECT_EQ(std::vector<UINT8>(tail, tail + 3), std::vector<UINT8>(3, 0));
    return table;
  }
};

// ---- Size of the crypto-agile log: its last event ----

struct last_event_case {
  const char *what;
  std::vector<UINT8> header;
  std::vector<UINT8> last;
  // 0 when the event cannot be sized; the log then stops just before it, but is still published.
  UINT32 last_size;  // what the last event adds to the log size
};
void PrintTo(const last_event_case &c, std::ostream *out) { *out << c.what; }

class last_event_test : public tpm_event_log_test, public ::testing::WithParamInterface<last_event_case> {};

TEST_P(last_event_test, log_ends_with_the_last_event_when_it_can_be_sized) {
  const last_event_case &c = GetParam();
  tcg2.crypto_agile = crypto_agile_log(c.header, c.last);
  const tpm_event_log_table *table = publish_and_check(tcg2.crypto_agile);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->log_format, 2u);
  // With last_entry 146, a sized event of 82 bytes gives a log of 228, and one that cannot be
  // sized gives 146.
  EXPECT_EQ(table->log_size, tcg2.crypto_agile.last_entry + c.last_size);
  // One request for format 2 and no other: an event that cannot be sized does not send the stub to
  // the SHA-1 log.
  EXPECT_EQ(tcg2.calls(), std::vector<EFI_TCG2_EVENT_LOG_FORMAT>{2});
  EXPECT_EQ(console(), "");
}

// Changes a valid header at raw offsets: 0 is the PCR index, 4 the event type and 27 the last of
// the 20 digest bytes that start at 8. Taking a plain function pointer, it accepts only lambdas
// without captures.
std::vector<UINT8> header_with(void (*change)(std::vector<UINT8> &)) {
  std::vector<UINT8> h = spec_id_header(SHA1_AND_SHA256);
  change(h);
  return h;
}

// Sizes follow the header's list. SM3 listed with 7 bytes gives 12 + (2 + 7) + (2 + 20) + 4 + 3 =
// 50, with the digests in another order than the list. SHA1 listed as 20 and again as 32 uses 20
// for both digests, 60 in all. Type 0 alone does not make an event unsizable; type 0 together with
// no data does.
INSTANTIATE_TEST_SUITE_P(
    sizing, last_event_test,
    ::testing::Values(
        // 12 + (2 + 20) + (2 + 32) + 4 + 10
        last_event_case{"two digests, 10 data bytes", spec_id_header(SHA1_AND_SHA256),
                        agile_event(4, SHA1_AND_SHA256, 10), 82},
        last_event_case{"digest sizes from the header, not the algorithm",
                        spec_id_header({{SHA1, 20}, {SM3, 7}}), agile_event(4, {{SM3, 7}, {SHA1, 20}}, 3),
                        12 + 9 + 22 + 4 + 3},
        last_event_case{"first listing of an algorithm counts", spec_id_header({{SHA1, 20}, {SHA1, 32}}),
                        agile_event(4, {{SHA1, 20}, {SHA1, 20}}, 0), 12 + 22 + 22 + 4},
        last_event_case{"type 0 with data still counts", spec_id_header(SHA1_AND_SHA256),
                        agile_event(0, SHA1_AND_SHA256, 2), 12 + 22 + 34 + 4 + 2},
        last_event_case{"type 0 and no data", spec_id_header(SHA1_AND_SHA256), agile_event(0, SHA1_AND_SHA256, 0),
                        0},
        last_event_case{"algorithm the header does not list", spec_id_header(SHA1_AND_SHA256),
                        agile_event(4, {{SHA1, 20}, {SM3, 32}}, 10), 0},
        last_event_case{"digest count differs from the header's", spec_id_header(SHA1_AND_SHA256),
                        agile_event(4, {{SHA1, 20}}, 10, 1), 0},
        last_event_case{"header signature differs", spec_id_header(SHA1_AND_SHA256, "Spec ID Event02"),
                        agile_event(4, SHA1_AND_SHA256, 10), 0},
        last_event_case{"header without algorithms", spec_id_header({}), agile_event(4, {}, 10), 0},
        last_event_case{"header PCR index not 0",
                        header_with([](std::vector<UINT8> &h) { h[0] = 1; }), agile_event(4, SHA1_AND_SHA256, 10),
                        0},
        last_event_case{"header event type not EV_NO_ACTION",
                        header_with([](std::vector<UINT8> &h) { h[4] = 4; }), agile_event(4, SHA1_AND_SHA256, 10),
                        0},
        last_event_case{"header digest not zero",
                        header_with([](std::vector<UINT8> &h) { h[27] = 1; }), agile_event(4, SHA1_AND_SHA256, 10),
                        0}));

// ---- The SHA-1 log and the choice of format ----

TEST_F(tpm_event_log_test, sha1_log_is_the_fallback_and_sized_by_its_last_event) {
  // Refusing the crypto-agile log is what makes the stub ask for format 1.
  tcg2.crypto_agile.status = EFI_INVALID_PARAMETER;
  tcg2.sha1.status = EFI_SUCCESS;
  tcg2.sha1.bytes = sha1_event(8, 4);
  append(tcg2.sha1.bytes, sha1_event(5, 17));
  tcg2.sha1.last_entry = tcg2.sha1.bytes.size();
  tcg2.sha1.has_last_entry = true;
  append(tcg2.sha1.bytes, sha1_event(6, 9));
  tcg2.sha1.bytes.resize(tcg2.sha1.bytes.size() + 8, 0xEE);
  // Final events belong to the crypto-agile log only.
  std::vector<UINT8> final_events(16, 0);
  // The event count starts at offset 8, so this table announces one valid event, and
  // final_events_size would not be 0 if the stub walked it.
  final_events[8] = 1;
  append(final_events, agile_event(4, SHA1_AND_SHA256, 1));
  services.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_events.data());

  const tpm_event_log_table *table = publish_and_check(tcg2.sha1);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->log_format, 1u);
  EXPECT_EQ(table->final_events_size, 0u);
  // The first two events take 36 + 49 = 85 bytes and the last 32 + 9 = 41, so 126 are expected and
  // the 8 filler bytes stay out.
  EXPECT_EQ(table->log_size, tcg2.sha1.last_entry + 32 + 9);
  EXPECT_EQ(tcg2.calls(), (std::vector<EFI_TCG2_EVENT_LOG_FORMAT>{2, 1}));
}

TEST_F(tpm_event_log_test, last_event_running_past_4_gib_is_refused_like_a_failed_allocation) {
  enum past_4_gib { SHA1_SIZE_WRAPS, CRYPTO_AGILE_SIZE_WRAPS, CRYPTO_AGILE_LOG_NEAR_4_GIB };
  top_page top;
  ASSERT_NE(top.start(), nullptr) << "no page free near 4 GiB";
  for (past_4_gib how : {SHA1_SIZE_WRAPS, CRYPTO_AGILE_SIZE_WRAPS, CRYPTO_AGILE_LOG_NEAR_4_GIB}) {
    SCOPED_TRACE(how);
    fw.clear_output();
    if (how == SHA1_SIZE_WRAPS) {
      // 32 header bytes + this data size would wrap the 32-bit table size
      // to 0.
      tcg2.crypto_agile.status = EFI_INVALID_PARAMETER;
      tcg2.sha1.status = EFI_SUCCESS;
      tcg2.sha1.bytes = with_data_size(sha1_event(8, 0), 0xFFFFFFD4);
      tcg2.sha1.last_entry = 0;
      tcg2.sha1.has_last_entry = true;
    } else if (how == CRYPTO_AGILE_SIZE_WRAPS) {
      // 72 bytes of event + this data size would wrap to 56: a log cut
      // inside its last event's header.
      tcg2.crypto_agile = crypto_agile_log(spec_id_header(SHA1_AND_SHA256),
                                           with_data_size(agile_event(4, SHA1_AND_SHA256, 0), 0xFFFFFFF0));
    } else {
      // A log at the start of the top page whose last event's data runs 16
      // bytes past 4 GiB: its size fits a small table, its end does not.
      const std::vector<UINT8> last = agile_event(4, SHA1_AND_SHA256, 0);
      tcg2.crypto_agile = crypto_agile_log(spec_id_header(SHA1_AND_SHA256), last);
      size_t data = tcg2.crypto_agile.last_entry + last.size();
      UINT32 data_size = 0u - static_cast<UINT32>(reinterpret_cast<UINTN>(top.start()) + data) + 16;
      memcpy(&tcg2.crypto_agile.bytes[data - 4], &data_size, sizeof(data_size));
      ASSERT_LE(tcg2.crypto_agile.bytes.size(), top_page::PAGE);
      memcpy(top.start(), tcg2.crypto_agile.bytes.data(), tcg2.crypto_agile.bytes.size());
      tcg2.crypto_agile.placed = top.start();
    }
    publish_tpm_event_log();
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(fw.live_pool_count(), 0u) << leaks();
    EXPECT_EQ(console(), "EFI stub: ERROR: Unable to allocate memory for event log\n");
  }
}

struct outcome_case {
  const char *what;
  EFI_STATUS agile_status;
  // The call succeeds but hands back address 0, which counts as no log obtained.
  bool agile_null;
  EFI_STATUS sha1_status;
  bool sha1_null;
  int format;  // 0: nothing installed
};
void PrintTo(const outcome_case &c, std::ostream *out) { *out << c.what; }

class log_choice_test : public tpm_event_log_test, public ::testing::WithParamInterface<outcome_case> {};

TEST_P(log_choice_test, takes_the_first_log_obtained) {
  const outcome_case &c = GetParam();
  // Both logs have content in each case, so only the status and the null flag decide which is
  // taken.
  tcg2.crypto_agile = crypto_agile_log(spec_id_header(SHA1_AND_SHA256), agile_event(4, SHA1_AND_SHA256, 10));
  tcg2.crypto_agile.status = c.agile_status;
  tcg2.crypto_agile.null_address = c.agile_null;
  tcg2.sha1.bytes = sha1_event(8, 4);
  tcg2.sha1.has_last_entry = true;
  tcg2.sha1.status = c.sha1_status;
  tcg2.sha1.null_address = c.sha1_null;

  publish_tpm_event_log();
  const tpm_event_log_table *table = published();
  if (c.format == 0) {
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(fw.live_pool_count(), 0u) << leaks();
  } else {
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->log_format, c.format);
  }
  // Finding no log in either format is not reported as an error.
  EXPECT_EQ(console(), "");
}

INSTANTIATE_TEST_SUITE_P(
    formats, log_choice_test,
    ::testing::Values(outcome_case{"crypto-agile", EFI_SUCCESS, false, EFI_SUCCESS, false, 2},
                      outcome_case{"crypto-agile refused", EFI_INVALID_PARAMETER, false, EFI_SUCCESS, false, 1},
                      outcome_case{"crypto-agile at address 0", EFI_SUCCESS, true, EFI_SUCCESS, false, 1},
                      outcome_case{"neither", EFI_INVALID_PARAMETER, false, EFI_DEVICE_ERROR, false, 0},
                      outcome_case{"SHA-1 at address 0", EFI_UNSUPPORTED, false, EFI_SUCCESS, true, 0}));

TEST_F(tpm_event_log_test, empty_log_gives_a_bare_twelve_byte_table) {
  for (EFI_TCG2_EVENT_LOG_FORMAT format : {2u, 1u}) {
    SCOPED_TRACE(format);
    // Both logs go back to their defaults, so only the format under test is set to succeed; the
    // format 1 round relies on the crypto-agile log not being obtained.
    tcg2.crypto_agile = tcg2_double::event_log{};
    tcg2.sha1 = tcg2_double::event_log{};
    tcg2_double::event_log &log = format == 2 ? tcg2.crypto_agile : tcg2.sha1;
    log.status = EFI_SUCCESS;
    log.bytes = spec_id_header(SHA1_AND_SHA256);
    // Without a last entry the log counts as empty, even though bytes are present at its address.
    log.has_last_entry = false;

    publish_tpm_event_log();
    const UINT8 *table = static_cast<const UINT8 *>(services.table(TPM_EVENT_LOG_TABLE_GUID));
    ASSERT_NE(table, nullptr);
    std::vector<UINT8> expected(12, 0);
    // The format byte follows the two 32-bit sizes, both 0 here, and the zero tail fills the rest.
    expected[8] = static_cast<UINT8>(format);
    EXPECT_EQ(std::vector<UINT8>(table, table + 12), expected);
    EXPECT_EQ(fw.live_pool_blocks().at(const_cast<UINT8 *>(table)).size, 12u);
  }
}

TEST_F(tpm_event_log_test, truncated_log_is_published_like_any_other) {
  tcg2.crypto_agile = crypto_agile_log(spec_id_header(SHA1_AND_SHA256), agile_event(4, SHA1_AND_SHA256, 10));
  tcg2.crypto_agile.truncated = 1;
  const tpm_event_log_table *table = publish_and_check(tcg2.crypto_agile);
  ASSERT_NE(table, nullptr);
  // The same 82 bytes for the last event as in a log that is not truncated.
  EXPECT_EQ(table->log_size, tcg2.crypto_agile.last_entry + 82);
}

// ---- Final events ----

struct final_events_case {
  const char *what;
  bool table;
  UINT64 number_of_events;
  std::vector<std::vector<UINT8>> events;
  size_t counted;  // how many of the events make up final_events_size
  int ends_at_4_gib = -1;  // the event, if any, whose data size is set to end it exactly at 4 GiB
};
void PrintTo(const final_events_case &c, std::ostream *out) { *out << c.what; }

class final_events_test : public tpm_event_log_test, public ::testing::WithParamInterface<final_events_case> {};

TEST_P(final_events_test, counts_the_events_it_can_reach) {
  const final_events_case &c = GetParam();
  tcg2.crypto_agile = crypto_agile_log(spec_id_header(SHA1_AND_SHA256), agile_event(4, SHA1_AND_SHA256, 10));
  std::vector<UINT8> final_events(16, 0);
  final_events[0] = 1;
  memcpy(&final_events[8], &c.number_of_events, 8);
  std::vector<size_t> starts;
  for (const std::vector<UINT8> &event : c.events) {
    starts.push_back(final_events.size());
    append(final_events, event);
  }
  final_events.resize(final_events.size() + 64, 0);
  auto address = [&](size_t offset) { return static_cast<UINT32>(reinterpret_cast<UINTN>(&final_events[offset])); };
  if (c.ends_at_4_gib >= 0) {
    size_t data = starts[c.ends_at_4_gib] + c.events[c.ends_at_4_gib].size();
    UINT32 data_size = 0u - address(data);
    memcpy(&final_events[data - 4], &data_size, sizeof(data_size));
  }
  UINT32 expected = 0;
  for (size_t i = 0; i < c.counted; i++)
    expected += static_cast<int>(i) == c.ends_at_4_gib ? 0u - address(starts[i])
                                                       : static_cast<UINT32>(c.events[i].size());
  if (c.table)
    services.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_events.data());

  const tpm_event_log_table *table = publish_and_check(tcg2.crypto_agile);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->final_events_size, expected);
}

// Sizes 82, 75 and 105, so all three sum to 262 and the first two to 157. Must stay below
// SHA1_AND_SHA256, since objects in one file are initialised in the order of their definitions.
const std::vector<std::vector<UINT8>> three_events = {agile_event(4, SHA1_AND_SHA256, 10),
                                                      agile_event(5, SHA1_AND_SHA256, 3),
                                                      agile_event(6, SHA1_AND_SHA256, 0x21)};

INSTANTIATE_TEST_SUITE_P(
    sums, final_events_test,
    ::testing::Values(
        final_events_case{"no table", false, 3, three_events, 0},
        final_events_case{"no events", true, 0, three_events, 0},
        final_events_case{"three events", true, 3, three_events, 3},
        final_events_case{"count below the events present", true, 2, three_events, 2},
        final_events_case{"second uses an unlisted algorithm", true, 3,
                          {agile_event(4, SHA1_AND_SHA256, 10), agile_event(5, {{SHA1, 20}, {SM3, 32}}, 3),
                           agile_event(6, SHA1_AND_SHA256, 1)},
                          1},
        final_events_case{"an event of type 0 without data ends the sum", true, 3,
                          {agile_event(4, SHA1_AND_SHA256, 10), agile_event(0, SHA1_AND_SHA256, 0),
                           agile_event(6, SHA1_AND_SHA256, 1)},
                          1},
        final_events_case{"an event running past 4 GiB ends the sum", true, 3,
                          {agile_event(4, SHA1_AND_SHA256, 10),
                           with_data_size(agile_event(5, SHA1_AND_SHA256, 0), 0xFFFFFFF0),
                           agile_event(6, SHA1_AND_SHA256, 1)},
                          1},
        final_events_case{"an event ending exactly at 4 GiB is the last counted", true, 3,
                          {agile_event(4, SHA1_AND_SHA256, 10), agile_event(5, SHA1_AND_SHA256, 0),
                           agile_event(6, SHA1_AND_SHA256, 1)},
                          2, 1},
        final_events_case{"count read from its low 32 bits", true, 0x100000002ull, three_events, 2},
        final_events_case{"count negative in its low 32 bits", true, 0x80000000ull, three_events, 0}));

// ---- Failures ----

struct failure_case {
  const char *what;
  efi_service service;
  const char *message;
};
void PrintTo(const failure_case &c, std::ostream *out) { *out << c.what; }

class tpm_failure_test : public tpm_event_log_test, public ::testing::WithParamInterface<failure_case> {};

TEST_P(tpm_failure_test, leaves_no_table_and_no_memory) {
  const failure_case &c = GetParam();
  tcg2.crypto_agile = crypto_agile_log(spec_id_header(SHA1_AND_SHA256), agile_event(4, SHA1_AND_SHA256, 10));
  // Set after the log is in place and for each call of the service, so a retry would fail as well.
  fw.fail_every_call(c.service, EFI_OUT_OF_RESOURCES);
  publish_tpm_event_log();
  EXPECT_EQ(published(), nullptr);
  // When installation fails the table has already been allocated and must be given back, once
  // only, as the next check shows.
  EXPECT_EQ(fw.live_pool_count(), 0u) << leaks();
  EXPECT_EQ(fw.bad_free_count(), 0u);
  EXPECT_EQ(console(), c.message);
  // Without the protocol there is nothing to ask for a log, so no GetEventLog call may be
  // recorded.
  if (c.service == efi_service::LocateProtocol) {
    EXPECT_TRUE(tcg2.calls().empty());
  }
}

// Only the failed allocation prints a message; a failed installation and a missing protocol are
// passed over in silence.
INSTANTIATE_TEST_SUITE_P(
    failures, tpm_failure_test,
    ::testing::Values(failure_case{"allocation", efi_service::AllocatePool,
                                   "EFI stub: ERROR: Unable to allocate memory for event log\n"},
                      failure_case{"installation", efi_service::InstallConfigurationTable, ""},
                      failure_case{"no protocol", efi_service::LocateProtocol, ""}));

}  // namespace
