// The cache test program's checks, run on a real emulated processor: the
// cache layer's three entries in the order the start-up flow calls them,
// the register contract of each call, the control register after enabling
// and after disabling, the data written with the caches on, and the
// translation table as built. Results are key=value lines through
// semihosting, read by run_cache_case.py.

#include <stddef.h>
#include <stdint.h>

extern "C" {
void semihost_write0(const char *text);
uint32_t read_midr_register();
uint32_t read_control_register();
uint32_t current_program_address();

struct cache_call_record {
	uint32_t r4, r6, r7, r8;
	uint32_t sp_before, sp_after;
	uint32_t cpsr_before, cpsr_after;
	uint32_t spsr_before, spsr_after;
	uint32_t canary_hits;
};
void run_cache_operation(uint32_t operation, uint32_t r4, uint32_t start, uint32_t end,
			 cache_call_record *record);
void cache_test_main(uint32_t base, const volatile uint32_t *params);
}

namespace {

enum : uint32_t { OP_ENABLE = 0, OP_DISABLE = 1, OP_CLEAN = 2 };
constexpr uint32_t CACHES_PENDING = 1;
constexpr uint32_t FLAG_PENDING_CLEAN_FIRST = 1;
constexpr uint32_t DEFAULT_KERNEL_OFFSET = 0x8000;
constexpr uint32_t DATA_OFFSET = 0x60000;	// above stack, below nothing of ours
constexpr uint32_t DATA_WORDS = 0x4000;	// 64 KB
constexpr uint32_t TABLE_ENTRIES = 4096;
constexpr uint32_t TABLE_UNWRITTEN = 0x5A5A5A5A;
// Mode, Thumb bit and the A, I, F masks: the condition flags may change.
constexpr uint32_t CPSR_MODE_AND_MASKS = 0x1FF;

void put(const char *text) { semihost_write0(text); }

void put_hex(uint32_t value)
{
	char text[11];
	text[0] = '0';
	text[1] = 'x';
	for (int i = 0; i < 8; ++i) {
		uint32_t nibble = (value >> (28 - 4 * i)) & 0xF;
		text[2 + i] = static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
	}
	text[10] = 0;
	put(text);
}

void put_key(const char *key, uint32_t value)
{
	put(key);
	put("=");
	put_hex(value);
	put("\n");
}

bool contract_kept(const char *name, const cache_call_record &rec, uint32_t r4)
{
	const char *broken = nullptr;
	if (rec.r4 != r4)
		broken = "r4";
	else if (rec.r6 != 0x66666666 || rec.r7 != 0x77777777 || rec.r8 != 0x88888888)
		broken = "r6-r8";
	else if (rec.sp_after != rec.sp_before)
		broken = "sp";
	else if ((rec.cpsr_after ^ rec.cpsr_before) & CPSR_MODE_AND_MASKS)
		broken = "cpsr";
	else if (rec.spsr_after != rec.spsr_before)
		broken = "spsr";
	else if (rec.canary_hits != 0)
		broken = "stack";
	if (!broken)
		return true;
	put("contract_broken=");
	put(name);
	put(":");
	put(broken);
	put("\n");
	return false;
}

bool call(const char *name, uint32_t operation, uint32_t r4, uint32_t start, uint32_t end)
{
	cache_call_record rec;
	run_cache_operation(operation, r4, start, end, &rec);
	return contract_kept(name, rec, r4);
}

// The table as runs of entries with the same attribute bits; an entry whose
// section base is not its own index is reported on its own.
void put_translation_table(uint32_t table_base)
{
	const volatile uint32_t *table = reinterpret_cast<const volatile uint32_t *>(table_base);
	uint32_t unwritten = 0;
	for (uint32_t i = 0; i < TABLE_ENTRIES; ++i)
		unwritten += table[i] == TABLE_UNWRITTEN;
	if (unwritten == TABLE_ENTRIES) {
		put("tt=unwritten\n");
		return;
	}
	uint32_t run_first = 0;
	uint32_t run_attrs = table[0] & 0xFFFFF;
	for (uint32_t i = 0; i <= TABLE_ENTRIES; ++i) {
		uint32_t entry = i < TABLE_ENTRIES ? table[i] : 0;
		uint32_t attrs = entry & 0xFFFFF;
		bool base_ok = i < TABLE_ENTRIES && (entry & 0xFFF00000) == (i << 20);
		if (i < TABLE_ENTRIES && base_ok && attrs == run_attrs)
			continue;
		put("tt=");
		put_hex(run_first << 20);
		put("-");
		put_hex((i - 1) << 20);
		put(":");
		put_hex(run_attrs);
		put("\n");
		if (i < TABLE_ENTRIES && !base_ok)
			put_key("tt_bad_entry", i);
		run_first = i;
		run_attrs = attrs;
	}
}

} // namespace

void cache_test_main(uint32_t base, const volatile uint32_t *params)
{
	uint32_t kernel_run_address = params[0];
	if (kernel_run_address == 0)
		kernel_run_address = (base & 0xFFF00000) + DEFAULT_KERNEL_OFFSET;
	uint32_t flags = params[1];
	uint32_t table_base = ((kernel_run_address - 0x4000) >> 14) << 14;

	put("CACHE-TEST-BEGIN\n");
	put_key("midr", read_midr_register());
	put_key("base", base);
	put_key("code", current_program_address());
	put_key("kernel_run_address", kernel_run_address);
	put_key("sctlr_before", read_control_register());

	volatile uint32_t *table = reinterpret_cast<volatile uint32_t *>(table_base);
	for (uint32_t i = 0; i < TABLE_ENTRIES; ++i)
		table[i] = TABLE_UNWRITTEN;

	bool ok = true;
	volatile uint32_t *data = reinterpret_cast<volatile uint32_t *>(base + DATA_OFFSET);
	uint32_t data_end = base + DATA_OFFSET + 4 * DATA_WORDS;

	// Deferred order: the start-up flow cleans (its relocated copy) while
	// the caches are pending, and only then switches them on.
	if (flags & FLAG_PENDING_CLEAN_FIRST) {
		ok &= call("clean_pending", OP_CLEAN, kernel_run_address | CACHES_PENDING,
			   base, data_end);
		put_key("sctlr_after_pending_clean", read_control_register());
	}
	ok &= call("enable", OP_ENABLE, kernel_run_address, 0, 0);
	put_key("sctlr_enabled", read_control_register());

	for (uint32_t i = 0; i < DATA_WORDS; ++i)
		data[i] = i * 0x9E3779B1u + 0x1234567;
	ok &= call("clean", OP_CLEAN, kernel_run_address, base + DATA_OFFSET, data_end);
	ok &= call("disable", OP_DISABLE, kernel_run_address, 0, 0);
	put_key("sctlr_disabled", read_control_register());

	uint32_t bad_words = 0;
	for (uint32_t i = 0; i < DATA_WORDS; ++i)
		if (data[i] != i * 0x9E3779B1u + 0x1234567)
			++bad_words;
	put(bad_words == 0 ? "data=ok\n" : "data=bad\n");

	put_key("tt_base", table_base);
	put_translation_table(table_base);
	put(ok ? "contract=ok\n" : "contract=bad\n");
	put("CACHE-TEST-END\n");
}
