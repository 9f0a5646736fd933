"""What the cache layer must do, written down independently of its source:
the processor table row by row, and the control-register bits each routine
sets and clears. Shared by the table check and the emulator cases."""

# (value, mask, enable, disable, clean); None where a row names no routine.
ROWS = [
    (0x41000000, 0xFF00F000, None, None, None),
    (0x41007000, 0xFFF8FE00, None, None, None),
    (0x41807200, 0xFFFFFF00, "enable_caches_mmu_v4", "disable_caches_mmu_v4", None),
    (0x41007400, 0xFF00FF00, "enable_caches_mpu_unified", "disable_caches_mpu_unified", "clean_caches_mpu_unified"),
    (0x41009400, 0xFF00FF00, "enable_caches_mpu_split", "disable_caches_mpu_split", "clean_caches_mpu_split"),
    (0x41069260, 0xFF0FFFF0, "enable_caches_mmu_v4", "disable_caches_mmu_v4", "clean_caches_test_loop"),
    (0x00007000, 0x0000F000, None, None, None),
    (0x4401A100, 0xFFFFFFE0, "enable_caches_mmu_v4", "disable_caches_mmu_v4", "clean_caches_read_evict"),
    (0x6901B110, 0xFFFFFFF0, "enable_caches_mmu_v4", "disable_caches_mmu_v4", "clean_caches_read_evict"),
    (0x56056900, 0xFFFFFF00, "enable_caches_mmu_v4", "disable_caches_mmu_v4", "clean_caches_read_evict"),
    (0x56158000, 0xFFFFF000, "enable_caches_mmu_v4", "disable_caches_mmu_v4", "clean_caches_test_loop"),
    (0x56050000, 0xFF0F0000, "enable_caches_mmu_v4", "disable_caches_mmu_v4", "clean_caches_test_loop"),
    (0x66015261, 0xFF01FFF1, "enable_caches_mmu_v4_invalidating", "disable_caches_mmu_v4", "clean_caches_single_op"),
    (0x00020000, 0x000F0000, "enable_caches_mmu_v4", "disable_caches_mmu_v4", "clean_caches_read_evict"),
    (0x00050000, 0x000F0000, "enable_caches_mmu_v4", "disable_caches_mmu_v4", "clean_caches_read_evict"),
    (0x00060000, 0x000F0000, "enable_caches_mmu_v4", "disable_caches_mmu_v4", "clean_caches_test_loop"),
    (0x0007B000, 0x000FF000, "enable_caches_mmu_v6", "disable_caches_mmu_v4", "clean_caches_mmu_v6"),
    (0x000F0000, 0x000F0000, "enable_caches_mmu_v7", "disable_caches_mmu_v7", "clean_caches_mmu_v7_range"),
    (0x00000000, 0x00000000, None, None, None),
]


def row_for_midr(midr):
    """Number (from 1) of the first row that matches."""
    for number, (value, mask, *_routines) in enumerate(ROWS, start=1):
        if (midr ^ value) & mask == 0:
            return number
    raise AssertionError("the last row matches every MIDR")


def bits(*numbers):
    result = 0
    for n in numbers:
        result |= 1 << n
    return result


# Control-register bits (set, cleared) by each enabling routine. The ARMv7
# routine adds bit 0 only with a virtual memory system.
ENABLE_BITS = {
    "enable_caches_mpu_split": (bits(0, 2, 3, 5, 12), 0),
    "enable_caches_mpu_unified": (bits(0, 2, 3), 0),
    "enable_caches_mmu_v4": (bits(0, 2, 3, 4, 5, 12, 14), 0),
    "enable_caches_mmu_v4_invalidating": (bits(0, 2, 3, 12), 0),
    "enable_caches_mmu_v6": (bits(0, 2, 3, 4, 5, 12, 14, 22), bits(1)),
    "enable_caches_mmu_v7": (bits(2, 3, 4, 5, 12, 14, 22), bits(1, 28)),
}
V7_VMSA_EXTRA = bits(0)

DISABLE_CLEARS = {
    "disable_caches_mpu_split": bits(0, 2, 3),
    "disable_caches_mpu_unified": bits(0, 2, 3),
    "disable_caches_mmu_v4": bits(0, 2, 3),
    "disable_caches_mmu_v7": bits(0, 2),
}

# Enabling routines that build translation_table, with their section bits.
TABLE_ATTRS = {
    "enable_caches_mmu_v4": 0xC1E,
    "enable_caches_mmu_v4_invalidating": 0xC1E,
    "enable_caches_mmu_v6": 0xC1E,
    "enable_caches_mmu_v7": 0xC0E,
}
