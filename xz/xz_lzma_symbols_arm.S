@ The LZMA symbol loop for the image (ARMv4, ARM state, position
@ independent): the same decoding as lzma_decode_symbols in
@ xz_dec_lzma2.cpp, written for the processor the boot runs on.
@
@ uint32_t lzma_decode_symbols(lzma2_state *s)
@
@ s starts with the loop record (lzma_loop), 64 bytes, and the model
@ (lzma_probabilities) follows it. Decodes whole symbols while pos < limit
@ and in <= fast_end; returns LOOP_STOPPED, LOOP_BAD_DATA or LOOP_TOO_LONG
@ (a match that runs past the limit), with the record updated in every case.
@
@ A bit of a bit tree, whose value is hard to predict, takes no branch but
@ the one around the rare normalisation: the range coder's two outcomes are
@ conditional instructions on the flags of one comparison, and the carry it
@ leaves is the decoded bit. The decisions between kinds of symbol branch.
@ Registers across the whole loop:
@   r0 range   r1 code   r2 in   r3 pos   r4 state   r6 probs
@ r5, r7-r12 and lr are scratch; lr holds dict through a literal.
        .syntax unified
        .arm

@ The loop record, at negative offsets from probs (lzma_loop).
        .equ L_RANGE, -64
        .equ L_REP0, -44
        .equ L_DICT, -28
        .equ L_LIMIT, -24
        .equ L_FAST_END, -20
        .equ L_DICT_SIZE, -16
        .equ L_PB_MASK, -12
        .equ L_LP_MASK, -8
        .equ L_LITERAL_SHIFT, -4

@ Offsets into the model (lzma_probabilities), in bytes; the C side checks
@ them. The large ones are added in two steps, high and low byte.
        .equ P_IS_REP, 384
        .equ P_IS_REP0, 408
        .equ P_IS_REP1, 432
        .equ P_IS_REP2, 456
        .equ P_IS_REP0_LONG, 480
        .equ P_DIST_SLOT, 864
        .equ P_DIST_SPECIAL, 1376
        .equ P_DIST_ALIGN, 1604
        .equ P_MATCH_LEN, 1636
        .equ P_REP_LEN, 2664
        .equ P_LITERAL, 3692
        .equ LEN_LOW, 4
        .equ LEN_MID, 260
        .equ LEN_HIGH, 516

        .equ LOOP_STOPPED, 0
        .equ LOOP_BAD_DATA, 1
        .equ LOOP_TOO_LONG, 2

        .equ RC_TOP, 0x1000000
        .equ LITERAL_STATES, 7

@ rd = rn + a constant that may need two immediates.
.macro ADDK rd, rn, k
        add     \rd, \rn, #((\k) & 0xF00)
        add     \rd, \rd, #((\k) & 0xFF)
.endm

@ One input byte into the code when the range has become too small. That
@ happens about once in eight bits, so a branch around it costs less than
@ conditional instructions.
.macro NORMALIZE t
        cmp     r0, #RC_TOP
        bhs     1f
        mov     r0, r0, lsl #8
        ldrb    \t, [r2], #1
        orr     r1, \t, r1, lsl #8
1:
.endm

@ The bit whose probability is at [a]; afterwards lo means 0 and hs (carry
@ set) means 1. Uses p and b.
.macro BIT a, p, b
        NORMALIZE \b
        ldrh    \p, [\a]
        mov     \b, r0, lsr #11
        mul     \b, \p, \b
        cmp     r1, \b
        movlo   r0, \b
        rsblo   \b, \p, #2048
        addlo   \p, \p, \b, lsr #5
        subhs   r0, r0, \b
        subhs   r1, r1, \b
        subhs   \p, \p, \p, lsr #5
        strh    \p, [\a]
.endm

@ The bit at [a] as a branch, for the decisions between kinds of symbol:
@ with a 1 on to \one, where ONE_UPDATE must come first; with a 0 the update
@ falls through.
.macro BIT_BRANCH a, p, b, one
        NORMALIZE \b
        ldrh    \p, [\a]
        mov     \b, r0, lsr #11
        mul     \b, \p, \b
        cmp     r1, \b
        bhs     \one
        mov     r0, \b
        rsb     \b, \p, #2048
        add     \p, \p, \b, lsr #5
        strh    \p, [\a]
.endm

.macro ONE_UPDATE a, p, b
        sub     r0, r0, \b
        sub     r1, r1, \b
        sub     \p, \p, \p, lsr #5
        strh    \p, [\a]
.endm

@ One bit of equal probability into r5, for lr bits.
.macro DIRECT_BIT
        NORMALIZE r11
        mov     r0, r0, lsr #1
        subs    r1, r1, r0
        addmi   r1, r1, r0
        add     r5, r5, r5
        addpl   r5, r5, #1
.endm

@ One step down the bit tree at base: sym becomes 2 * sym + bit; the carry
@ is the bit.
.macro TREE base, sym
        add     r9, \base, \sym, lsl #1
        BIT     r9, r10, r11
        adc     \sym, \sym, \sym
.endm

@ One bit of a literal coded against the match byte: r8 sym, r5 match byte
@ (shifted here), r12 the coder + 0x100 probabilities. While the bits agree
@ with the match byte's, the probability lies at 0x100 + match bit + sym;
@ at the first bit that differs the rest is a plain bit tree, and the step
@ goes on at \plain (none after the last bit).
.macro MATCHED_STEP plain
        mov     r5, r5, lsl #1
        and     r11, r5, #0x100
        add     r11, r11, r8
        add     r9, r12, r11, lsl #1
        BIT     r9, r10, r11
        adc     r8, r8, r8
.ifnb \plain
        eor     r11, r5, r8, lsl #8
        tst     r11, #0x100
        bne     \plain
.endif
.endm

@ r12 = pos & pb_mask.
.macro POS_STATE
        ldr     r12, [r6, #L_PB_MASK]
        and     r12, r12, r3
.endm

        .section .text.lzma_decode_symbols, "ax", %progbits
        .global lzma_decode_symbols
        .type lzma_decode_symbols, %function
lzma_decode_symbols:
        push    {r4-r11, lr}
        add     r6, r0, #-L_RANGE
        sub     r12, r6, #-L_RANGE
        ldm     r12, {r0-r4}

symbol:
        ldr     r12, [r6, #L_LIMIT]
        cmp     r3, r12
        bhs     stopped
        ldr     r12, [r6, #L_FAST_END]
        cmp     r2, r12
        bhi     stopped
        POS_STATE
        add     r12, r12, r4, lsl #4
        add     r9, r6, r12, lsl #1
        BIT_BRANCH r9, r10, r11, match

        @ A literal. Its coder: ((pos & lp_mask) << 8 | previous byte) >>
        @ (8 - lc), times 0x300 probabilities.
        ldr     r12, [r6, #L_LP_MASK]
        ldr     lr, [r6, #L_DICT]
        and     r12, r12, r3
        subs    r11, r3, #1
        ldrbhs  r11, [lr, r11]
        movlo   r11, #0
        orr     r12, r11, r12, lsl #8
        ldr     r11, [r6, #L_LITERAL_SHIFT]
        mov     r12, r12, lsr r11
        add     r12, r12, r12, lsl #1
        add     r7, r6, r12, lsl #9
        ADDK    r7, r7, P_LITERAL
        mov     r8, #1
        cmp     r4, #LITERAL_STATES
        bhs     matched_literal
        cmp     r4, #4
        movlo   r4, #0
        subhs   r4, r4, #3
        TREE    r7, r8
plain_bit_2:
        TREE    r7, r8
plain_bit_3:
        TREE    r7, r8
plain_bit_4:
        TREE    r7, r8
plain_bit_5:
        TREE    r7, r8
plain_bit_6:
        TREE    r7, r8
plain_bit_7:
        TREE    r7, r8
plain_bit_8:
        TREE    r7, r8
store_literal:
        strb    r8, [lr, r3]
        add     r3, r3, #1
        b       symbol

matched_literal:
        cmp     r4, #10
        subhs   r4, r4, #6
        sublo   r4, r4, #3
        ldr     r12, [r6, #L_REP0]
        sub     r12, r3, r12
        sub     r12, r12, #1
        ldrb    r5, [lr, r12]
        add     r12, r7, #0x200
        MATCHED_STEP plain_bit_2
        MATCHED_STEP plain_bit_3
        MATCHED_STEP plain_bit_4
        MATCHED_STEP plain_bit_5
        MATCHED_STEP plain_bit_6
        MATCHED_STEP plain_bit_7
        MATCHED_STEP plain_bit_8
        MATCHED_STEP
        b       store_literal

match:
        ONE_UPDATE r9, r10, r11
        add     r9, r6, #P_IS_REP
        add     r9, r9, r4, lsl #1
        BIT_BRANCH r9, r10, r11, repeated_match
        cmp     r4, #LITERAL_STATES
        movlo   r4, #7
        movhs   r4, #10
        ADDK    r7, r6, P_MATCH_LEN
        bl      length
        str     r8, [sp, #-4]!

        @ The distance slot, from one of four trees chosen by the length.
        cmp     r8, #3
        movhs   r12, #3
        movlo   r12, r8
        add     r7, r6, #P_DIST_SLOT
        add     r7, r7, r12, lsl #7
        mov     r5, #1
        TREE    r7, r5
        TREE    r7, r5
        TREE    r7, r5
        TREE    r7, r5
        TREE    r7, r5
        TREE    r7, r5
        sub     r12, r5, #64
        cmp     r12, #4
        blo     new_distance
        mov     lr, r12, lsr #1
        sub     lr, lr, #1
        and     r5, r12, #1
        orr     r5, r5, #2
        mov     r5, r5, lsl lr
        cmp     r12, #14
        bhs     far_distance

        @ A reversed bit tree of lr bits below dist_special + dist - slot - 1.
        sub     r7, r5, r12
        sub     r7, r7, #1
        add     r7, r6, r7, lsl #1
        add     r7, r7, #P_DIST_SPECIAL
        mov     r12, r5
        mov     r5, #1
        mov     r8, #1
special_bits:
        TREE    r7, r5
        orrhs   r12, r12, r8
        mov     r8, r8, lsl #1
        subs    lr, lr, #1
        bne     special_bits
        b       new_distance

        @ lr - 4 bits of equal probability, then four reversed align bits.
far_distance:
        mov     r12, r5
        sub     lr, lr, #4
        mov     r5, #0
        @ Two bits a step; an odd count enters at the second.
        tst     lr, #1
        addne   lr, lr, #1
        bne     direct_second
direct_bits:
        DIRECT_BIT
direct_second:
        DIRECT_BIT
        subs    lr, lr, #2
        bne     direct_bits
        add     r12, r12, r5, lsl #4
        ADDK    r7, r6, P_DIST_ALIGN
        mov     r5, #1
        TREE    r7, r5
        orrhs   r12, r12, #1
        TREE    r7, r5
        orrhs   r12, r12, #2
        TREE    r7, r5
        orrhs   r12, r12, #4
        TREE    r7, r5
        orrhs   r12, r12, #8

        @ r12 is the new distance: the repeated ones move down a place.
        @ The end-of-payload marker (0xFFFFFFFF) fails the checks too.
new_distance:
        sub     r11, r6, #-L_REP0
        ldm     r11, {r5, r9, r10}
        stmib   r11, {r5, r9, r10}
        str     r12, [r11]
        ldr     r8, [sp], #4
        cmp     r12, r3
        bhs     bad_data
        ldr     r11, [r6, #L_DICT_SIZE]
        cmp     r12, r11
        bhs     bad_data

        @ r8 + 2 bytes from distance r12 + 1 back.
copy:
        add     r8, r8, #2
        ldr     r11, [r6, #L_LIMIT]
        sub     r11, r11, r3
        cmp     r8, r11
        bhi     too_long
        ldr     r11, [r6, #L_DICT]
        add     r9, r11, r3
        sub     r10, r9, r12
        sub     r10, r10, #1
        add     r3, r3, r8
        cmp     r12, #0
        beq     copy_bytes
        @ Two bytes a step where the second byte read lies before the first
        @ written, that is from distance 2 on; an odd length starts with one.
        tst     r8, #1
        ldrbne  r11, [r10], #1
        strbne  r11, [r9], #1
        subne   r8, r8, #1
copy_pairs:
        ldrb    r11, [r10], #1
        ldrb    r5, [r10], #1
        strb    r11, [r9], #1
        strb    r5, [r9], #1
        subs    r8, r8, #2
        bne     copy_pairs
        b       symbol
copy_bytes:
        ldrb    r11, [r10], #1
        strb    r11, [r9], #1
        subs    r8, r8, #1
        bne     copy_bytes
        b       symbol

repeated_match:
        ONE_UPDATE r9, r10, r11
        add     r9, r6, #P_IS_REP0
        add     r9, r9, r4, lsl #1
        BIT_BRANCH r9, r10, r11, not_rep0
        POS_STATE
        add     r12, r12, r4, lsl #4
        add     r9, r6, r12, lsl #1
        add     r9, r9, #P_IS_REP0_LONG
        BIT_BRANCH r9, r10, r11, rep0_long

        @ One byte from distance rep0 + 1.
        cmp     r4, #LITERAL_STATES
        movlo   r4, #9
        movhs   r4, #11
        ldr     r12, [r6, #L_REP0]
        cmp     r12, r3
        bhs     bad_data
        ldr     r11, [r6, #L_DICT]
        sub     r10, r3, r12
        sub     r10, r10, #1
        ldrb    r10, [r11, r10]
        strb    r10, [r11, r3]
        add     r3, r3, #1
        b       symbol

        @ rep1, rep2 or rep3 becomes rep0, the ones before it move down.
rep0_long:
        ONE_UPDATE r9, r10, r11
        b       repeated_length
not_rep0:
        ONE_UPDATE r9, r10, r11
        add     r9, r6, #P_IS_REP1
        add     r9, r9, r4, lsl #1
        BIT_BRANCH r9, r10, r11, not_rep1
        sub     r11, r6, #-L_REP0
        ldm     r11, {r5, r7}
        str     r7, [r11]
        str     r5, [r11, #4]
        b       repeated_length
not_rep1:
        ONE_UPDATE r9, r10, r11
        add     r9, r6, #P_IS_REP2
        add     r9, r9, r4, lsl #1
        BIT     r9, r10, r11
        sub     r11, r6, #-L_REP0
        ldm     r11, {r5, r7, r8, r12}
        strlo   r8, [r11]
        strlo   r5, [r11, #4]
        strlo   r7, [r11, #8]
        strhs   r12, [r11]
        stmibhs r11, {r5, r7, r8}

repeated_length:
        cmp     r4, #LITERAL_STATES
        movlo   r4, #8
        movhs   r4, #11
        ADDK    r7, r6, P_REP_LEN
        bl      length
        ldr     r12, [r6, #L_REP0]
        cmp     r12, r3
        bhs     bad_data
        b       copy

stopped:
        mov     r5, #LOOP_STOPPED
        b       leave
bad_data:
        mov     r5, #LOOP_BAD_DATA
        b       leave
too_long:
        mov     r5, #LOOP_TOO_LONG
leave:
        sub     r12, r6, #-L_RANGE
        stm     r12, {r0-r4}
        mov     r0, r5
        pop     {r4-r11, pc}

@ A match length minus 2 into r8, from the length decoder at r7. Uses r5,
@ r7 and r9-r12; returns through lr.
length:
        BIT_BRANCH r7, r10, r11, length_not_low
        add     r7, r7, #LEN_LOW
        mov     r5, #8
        @ A three-bit tree of the row for pos_state, less r5.
length_tree3:
        POS_STATE
        add     r7, r7, r12, lsl #4
        mov     r8, #1
        TREE    r7, r8
        TREE    r7, r8
        TREE    r7, r8
        sub     r8, r8, r5
        mov     pc, lr
length_not_low:
        ONE_UPDATE r7, r10, r11
        add     r9, r7, #2
        BIT_BRANCH r9, r10, r11, length_high
        add     r7, r7, #LEN_MID
        mov     r5, #0
        b       length_tree3
length_high:
        ONE_UPDATE r9, r10, r11
        add     r7, r7, #LEN_HIGH
        mov     r8, #1
length_high_bits:
        TREE    r7, r8
        cmp     r8, #0x100
        blo     length_high_bits
        sub     r8, r8, #240
        mov     pc, lr
        .size lzma_decode_symbols, . - lzma_decode_symbols
