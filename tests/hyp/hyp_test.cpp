// The HYP stub test program: runs hyp_stub_setup and the hypervisor calls
// on a real (emulated) processor and prints one line per check through
// semihosting, then "HYP-TEST-END failures=N".
//
// Entered in HYP mode it checks, in this order:
//  1. hyp_stub_setup called from Supervisor mode changes nothing: HVBAR and
//     the hypervisor registers, set to known values first, read back the
//     same afterwards;
//  2. hyp_stub_setup in HYP mode: HVBAR, the cleared trap and control
//     registers, HDCR, SCTLR, VPIDR/VMPIDR, and the GIC system-register
//     step where the processor has the interface;
//  3. from Supervisor mode: function 0 sets HVBAR and returns 0, every
//     other number but 1 returns 0x0BADCA11 and changes nothing;
//  4. function 1 continues in HYP mode, in ARM and (bit 0 set) Thumb state.
// Entered in any other mode it checks that hyp_stub_setup returns at once.
// Every call into the stub also checks the registers it promises to keep.

#include <stddef.h>
#include <stdint.h>

namespace {

constexpr uint32_t MODE_MASK = 0x1F;
constexpr uint32_t HYP_MODE = 0x1A;

constexpr uint32_t HYP_CALL_UNKNOWN_RESULT = 0x0BADCA11;
// Values of test_hyp_vectors (hyp_test_start.S).
constexpr uint32_t TEST_CALL_SNAPSHOT = 0x7E570001;
constexpr uint32_t TEST_SNAPSHOT_DONE = 0x5AFE0001;

constexpr uint32_t SCTLR_CP15BEN = 1u << 5;
constexpr uint32_t SCTLR_ITD = 1u << 7;
constexpr uint32_t SCTLR_SED = 1u << 8;
constexpr uint32_t SCTLR_WXN = 1u << 19;
constexpr uint32_t SCTLR_UWXN = 1u << 20;
constexpr uint32_t SCTLR_CLEARED_BY_SETUP = SCTLR_ITD | SCTLR_SED | SCTLR_WXN | SCTLR_UWXN;

constexpr uint32_t HCR_TWI = 1u << 13;
constexpr uint32_t HCR_TWE = 1u << 14;
constexpr uint32_t HCPTR_TCP10 = 1u << 10;
constexpr uint32_t HCPTR_TCP11 = 1u << 11;
constexpr uint32_t HSTR_T15 = 1u << 15;
constexpr uint32_t HSCTLR_C = 1u << 2;
constexpr uint32_t HSCTLR_I = 1u << 12;
// HDCR trap and enable bits above the HPMN field (TPMCR, TPM, TDA, TDOSA, TDRA).
constexpr uint32_t HDCR_TRAPS = (1u << 5) | (1u << 6) | (1u << 9) | (1u << 10) | (1u << 11);
constexpr uint32_t HDCR_HPMN_MASK = 0x1F;
constexpr uint32_t ICC_HSRE_SRE = 1u << 0;
constexpr uint32_t ICC_HSRE_ENABLE = 1u << 3;
constexpr uint32_t ICH_HCR_EN = 1u << 0;

// Registers of the caller that each stub routine may change (bit n = rn).
constexpr uint32_t SETUP_MAY_CHANGE = (1u << 0) | (1u << 3) | (1u << 12);
constexpr uint32_t SET_VECTOR_BASE_MAY_CHANGE = (1u << 0) | (1u << 1) | (1u << 3) | (1u << 12);
constexpr uint32_t SP_BIT = 1u << 13;

}  // namespace

// Laid out as read_hyp_registers stores it.
struct hyp_registers {
  uint32_t hvbar, hcr, hcptr, hstr, hsctlr, hdcr, vpidr, vmpidr, sctlr, icc_hsre, ich_hcr;
};
static_assert(sizeof(hyp_registers) == 11 * 4, "layout of read_hyp_registers");

extern "C" {
// hyp_test_start.S
uint32_t read_cpsr();
uint32_t read_midr();
uint32_t read_mpidr();
uint32_t read_id_pfr1();
uint32_t read_sctlr();
void write_sctlr(uint32_t);
void write_vpidr(uint32_t);
void write_vmpidr(uint32_t);
void write_hsctlr(uint32_t);
void write_hcr(uint32_t);
uint32_t read_hdcr();
void write_hdcr(uint32_t);
void write_hcptr(uint32_t);
void write_hstr(uint32_t);
void write_hvbar(uint32_t);
void write_ich_hcr(uint32_t);
void read_hyp_registers(hyp_registers *record);
void drop_to_supervisor();
void raise_to_hyp();
uint32_t hvc_call(uint32_t function, uint32_t argument);
uint32_t hvc_snapshot(hyp_registers *record, uint32_t hvbar_after);
void call_with_register_check(void (*routine)(), uint32_t r0, uint32_t *record);
void semihosting_write0(const char *text);
[[noreturn]] void semihosting_exit(int status);
extern const uint32_t test_hyp_vectors[];
void jump_target_arm();
void jump_target_thumb();

// The stub under test.
void hyp_stub_setup();
void hyp_call_set_vector_base();  // called only through call_with_register_check
[[noreturn]] void hyp_call_jump(uint32_t address);
extern const uint32_t hyp_stub_exception_table[];

void hyp_test_main(uint32_t entry_cpsr);
void hyp_test_after_arm_jump(uint32_t cpsr);
void hyp_test_after_thumb_jump(uint32_t cpsr);
}

static unsigned failures;

static uint32_t address_of(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
static uint32_t address_of(void (*f)()) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(f)); }

static void print_hex(uint32_t value) {
  char text[11] = "0x";
  for (int i = 0; i < 8; ++i) text[2 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 0xF];
  text[10] = 0;
  semihosting_write0(text);
}

static void check(const char *name, uint32_t got, uint32_t want) {
  if (got == want) {
    semihosting_write0("ok   ");
    semihosting_write0(name);
    semihosting_write0("\n");
    return;
  }
  ++failures;
  semihosting_write0("FAIL ");
  semihosting_write0(name);
  semihosting_write0(": got ");
  print_hex(got);
  semihosting_write0(", want ");
  print_hex(want);
  semihosting_write0("\n");
}

[[noreturn]] static void finish() {
  semihosting_write0("HYP-TEST-END failures=");
  print_hex(failures);
  semihosting_write0("\n");
  semihosting_exit(failures == 0 ? 0 : 1);
}

// Calls routine with r0 = value and every other register set to its
// pattern; returns the r0 that came back and stores in *changed the
// registers that did not keep their pattern (bit 13: sp).
static uint32_t call_checked(void (*routine)(), uint32_t r0, uint32_t *changed) {
  uint32_t record[15];
  call_with_register_check(routine, r0, record);
  uint32_t mask = 0;
  for (uint32_t n = 1; n <= 12; ++n)
    if (record[n] != 0x01010101u * n) mask |= 1u << n;
  if (record[13] != record[14]) mask |= SP_BIT;
  *changed = mask;
  return record[0];
}

static void check_setup_contract(const char *name) {
  uint32_t changed;
  call_checked(hyp_stub_setup, 0, &changed);
  check(name, changed & ~SETUP_MAY_CHANGE, 0);
}

static bool has_gic_system_registers() { return (read_id_pfr1() >> 28) != 0; }

static void check_registers_equal(const hyp_registers &got, const hyp_registers &want) {
  check("outside HYP: HVBAR untouched", got.hvbar, want.hvbar);
  check("outside HYP: HCR untouched", got.hcr, want.hcr);
  check("outside HYP: HCPTR untouched", got.hcptr, want.hcptr);
  check("outside HYP: HSTR untouched", got.hstr, want.hstr);
  check("outside HYP: HSCTLR untouched", got.hsctlr, want.hsctlr);
  check("outside HYP: HDCR untouched", got.hdcr, want.hdcr);
  check("outside HYP: VPIDR untouched", got.vpidr, want.vpidr);
  check("outside HYP: VMPIDR untouched", got.vmpidr, want.vmpidr);
  check("outside HYP: SCTLR untouched", got.sctlr, want.sctlr);
  check("outside HYP: ICC_HSRE untouched", got.icc_hsre, want.icc_hsre);
  check("outside HYP: ICH_HCR untouched", got.ich_hcr, want.ich_hcr);
}

// Gives every register that hyp_stub_setup writes a value it must change,
// so that both the untouched check and the setup check can see a fault.
static void preset_hyp_registers() {
  write_hvbar(address_of(test_hyp_vectors));
  write_hcr(HCR_TWI | HCR_TWE);
  write_hcptr(HCPTR_TCP10 | HCPTR_TCP11);
  write_hstr(HSTR_T15);
  write_hsctlr(HSCTLR_I | HSCTLR_C);
  write_hdcr(read_hdcr() | HDCR_TRAPS);
  write_vpidr(read_midr() ^ 0x00F00000);
  write_vmpidr(read_mpidr() ^ 0x00000F00);
  write_sctlr((read_sctlr() | SCTLR_CLEARED_BY_SETUP) & ~SCTLR_CP15BEN);
  if (has_gic_system_registers()) write_ich_hcr(ICH_HCR_EN);
}

static void check_untouched_outside_hyp() {
  preset_hyp_registers();
  hyp_registers before;
  read_hyp_registers(&before);
  check("preset HCR sticks", before.hcr, HCR_TWI | HCR_TWE);

  drop_to_supervisor();
  check("in Supervisor mode", read_cpsr() & MODE_MASK, 0x13);
  check_setup_contract("setup outside HYP keeps registers");
  hyp_registers after;
  check("test vectors still installed",
        hvc_snapshot(&after, address_of(test_hyp_vectors)), TEST_SNAPSHOT_DONE);
  raise_to_hyp();
  check("back in HYP mode", read_cpsr() & MODE_MASK, HYP_MODE);
  check_registers_equal(after, before);
}

static void check_setup_in_hyp() {
  hyp_registers before;
  read_hyp_registers(&before);
  check_setup_contract("setup in HYP keeps registers");
  hyp_registers after;
  read_hyp_registers(&after);

  check("setup: HVBAR = stub table", after.hvbar, address_of(hyp_stub_exception_table));
  check("setup: HCR = 0", after.hcr, 0);
  check("setup: HCPTR = 0", after.hcptr, 0);
  check("setup: HSTR = 0", after.hstr, 0);
  check("setup: HSCTLR = 0", after.hsctlr, 0);
  check("setup: HDCR keeps only HPMN", after.hdcr, before.hdcr & HDCR_HPMN_MASK);
  check("setup: SCTLR CP15BEN set, ITD SED WXN UWXN clear", after.sctlr,
        (before.sctlr | SCTLR_CP15BEN) & ~SCTLR_CLEARED_BY_SETUP);
  check("setup: VPIDR = MIDR", after.vpidr, read_midr());
  check("setup: VMPIDR = MPIDR", after.vmpidr, read_mpidr());
  if (has_gic_system_registers()) {
    check("setup: ICC_HSRE SRE and Enable set", after.icc_hsre & (ICC_HSRE_SRE | ICC_HSRE_ENABLE),
          ICC_HSRE_SRE | ICC_HSRE_ENABLE);
    check("setup: ICH_HCR = 0", after.ich_hcr, 0);
  } else {
    semihosting_write0("note no GIC system-register interface: GIC step skipped\n");
  }
  check("stub table on a 32-byte boundary", address_of(hyp_stub_exception_table) & 31, 0);
}

static void check_calls_from_supervisor() {
  uint32_t changed;
  uint32_t result = call_checked(hyp_call_set_vector_base, address_of(test_hyp_vectors), &changed);
  check("function 0 returns 0", result, 0);
  check("function 0 keeps registers", changed & ~SET_VECTOR_BASE_MAY_CHANGE, 0);
  hyp_registers seen;
  check("function 0 moved HVBAR to the test vectors",
        hvc_snapshot(&seen, address_of(hyp_stub_exception_table)), TEST_SNAPSHOT_DONE);
  check("HVBAR as set by function 0", seen.hvbar, address_of(test_hyp_vectors));

  // Back on the stub's table. Unknown numbers must answer and leave HVBAR
  // alone, even with a vector table address as the argument.
  static const uint32_t unknown_functions[] = {2, 3, 0x100, HYP_CALL_UNKNOWN_RESULT, 0x80000000, 0xFFFFFFFF};
  for (uint32_t function : unknown_functions) {
    semihosting_write0("     function ");
    print_hex(function);
    semihosting_write0("\n");
    check("unknown function returns 0x0BADCA11", hvc_call(function, address_of(test_hyp_vectors)),
          HYP_CALL_UNKNOWN_RESULT);
  }
  check("HVBAR still the stub's after unknown functions", hvc_call(TEST_CALL_SNAPSHOT, 0),
        HYP_CALL_UNKNOWN_RESULT);
}

void hyp_test_main(uint32_t entry_cpsr) {
  semihosting_write0("HYP-TEST-BEGIN entry cpsr=");
  print_hex(entry_cpsr);
  semihosting_write0("\n");
  if ((entry_cpsr & MODE_MASK) != HYP_MODE) {
    check_setup_contract("setup outside HYP keeps registers");
    check("setup outside HYP keeps the mode", read_cpsr() & MODE_MASK, entry_cpsr & MODE_MASK);
    finish();
  }
  check_untouched_outside_hyp();
  check_setup_in_hyp();
  drop_to_supervisor();
  check_calls_from_supervisor();
  hyp_call_jump(address_of(jump_target_arm));
}

void hyp_test_after_arm_jump(uint32_t cpsr) {
  check("function 1 continues in HYP mode", cpsr & MODE_MASK, HYP_MODE);
  drop_to_supervisor();
  hyp_call_jump(address_of(jump_target_thumb) | 1);
}

void hyp_test_after_thumb_jump(uint32_t cpsr) {
  // MRS reads the T bit as 0; that the Thumb code ran at all shows the state.
  check("function 1 with bit 0 continues in HYP mode, Thumb state", cpsr & MODE_MASK, HYP_MODE);
  finish();
}
