// LZMA2 chunks and the LZMA decoder behind them.
//
// The output area is the dictionary: a match is a copy from earlier in the
// output. The symbol loop works on a record (lzma_loop) that a chunk sets up
// and that carries the range decoder and the coder state between its runs.
// In the image the loop is ARM assembly (xz_lzma_symbols_arm.S), since the
// boot's time goes there; elsewhere it is the C below, which keeps the
// record in locals and decodes bit-tree symbols (literals, lengths,
// distance slots), whose bits are hard to predict, without branches.
#include "xz/xz_private.h"
#include "string_routines/string_routines.h"

using namespace xz_internal;

namespace {

// Range decoder.
constexpr uint32_t RC_TOP = 1u << 24;
constexpr uint32_t RC_MODEL_BITS = 11;
constexpr uint32_t RC_MODEL_TOTAL = 1u << RC_MODEL_BITS;
[[maybe_unused]] constexpr uint32_t RC_MOVE_BITS = 5;
constexpr size_t RC_INIT_BYTES = 5;
// The range decoder reads at most one byte per bit, and no symbol takes
// more than 48 bits (a match with the longest length and distance codes).
constexpr size_t SYMBOL_BYTES_MAX = 64;

// LZMA model. (The assembly loop has its own copies of the constants that
// only the symbol loop uses.)
constexpr uint32_t STATES = 12;
[[maybe_unused]] constexpr uint32_t LITERAL_STATES = 7;  // states below this follow a literal
constexpr uint32_t POS_STATES_MAX = 16;
constexpr uint32_t LEN_LOW_BITS = 3;
constexpr uint32_t LEN_MID_BITS = 3;
constexpr uint32_t LEN_HIGH_BITS = 8;
constexpr uint32_t LEN_LOW_SYMBOLS = 1u << LEN_LOW_BITS;
constexpr uint32_t LEN_MID_SYMBOLS = 1u << LEN_MID_BITS;
constexpr uint32_t LEN_HIGH_SYMBOLS = 1u << LEN_HIGH_BITS;
[[maybe_unused]] constexpr uint32_t MATCH_LEN_MIN = 2;
constexpr uint32_t DIST_STATES = 4;
constexpr uint32_t DIST_SLOT_BITS = 6;
constexpr uint32_t DIST_SLOTS = 1u << DIST_SLOT_BITS;
[[maybe_unused]] constexpr uint32_t DIST_MODEL_START = 4;
constexpr uint32_t DIST_MODEL_END = 14;
constexpr uint32_t FULL_DISTANCES = 128;
constexpr uint32_t ALIGN_BITS = 4;
constexpr uint32_t ALIGN_SYMBOLS = 1u << ALIGN_BITS;
constexpr uint32_t LITERAL_CODER_SIZE = 0x300;
constexpr uint32_t LCLP_MAX = 4;
constexpr uint32_t PROPS_MAX = 9 * 5 * 5;

// LZMA2 chunk headers.
constexpr uint8_t CONTROL_END = 0x00;
constexpr uint8_t CONTROL_COPY_RESET_DICT = 0x01;
constexpr uint8_t CONTROL_COPY = 0x02;
constexpr uint8_t CONTROL_LZMA = 0x80;
constexpr uint8_t CONTROL_LZMA_RESET_STATE = 0xA0;
constexpr uint8_t CONTROL_LZMA_NEW_PROPS = 0xC0;
constexpr uint8_t CONTROL_LZMA_RESET_DICT = 0xE0;

typedef uint16_t probability;

struct length_decoder {
  probability choice;
  probability choice2;
  probability low[POS_STATES_MAX][LEN_LOW_SYMBOLS];
  probability mid[POS_STATES_MAX][LEN_MID_SYMBOLS];
  probability high[LEN_HIGH_SYMBOLS];
};

// Every probability of the model; the literal coders come last, so a reset
// need only cover as many of them as lc + lp selects.
struct lzma_probabilities {
  probability is_match[STATES][POS_STATES_MAX];
  probability is_rep[STATES];
  probability is_rep0[STATES];
  probability is_rep1[STATES];
  probability is_rep2[STATES];
  probability is_rep0_long[STATES][POS_STATES_MAX];
  probability dist_slot[DIST_STATES][DIST_SLOTS];
  probability dist_special[FULL_DISTANCES - DIST_MODEL_END];
  probability dist_align[ALIGN_SYMBOLS];
  length_decoder match_len;
  length_decoder rep_len;
  probability literal[LITERAL_CODER_SIZE << LCLP_MAX];
};

// What the symbol loop reads and writes. The assembly loop reaches it at
// fixed offsets below the model, checked beside the state.
struct lzma_loop {
  uint32_t range;
  uint32_t code;
  const uint8_t *in;
  size_t pos;  // counted from dict
  uint32_t state;
  uint32_t rep0, rep1, rep2, rep3;
  uint8_t *dict;
  size_t limit;  // the loop starts no symbol at or past this position...
  const uint8_t *fast_end;  // ...nor past this input byte
  uint32_t dict_size;
  uint32_t pb_mask;
  uint32_t lp_mask;
  uint32_t literal_shift;  // 8 - lc
};

// How a run of the symbol loop ended.
enum : uint32_t {
  LOOP_STOPPED = 0,   // at limit or fast_end, between symbols
  LOOP_BAD_DATA = 1,  // a distance reaches before the dictionary
  LOOP_TOO_LONG = 2,  // a match runs past limit
};

}  // namespace

struct xz_internal::lzma2_state {
  lzma_loop loop;
  lzma_probabilities probs;
  uint32_t lc;
};

// The decoder takes 29,720 bytes in all, this block included.
static_assert(sizeof(xz_internal::lzma2_state) <= 28456, "LZMA2 state outgrew its heap share");

#if defined(__arm__) && !__STDC_HOSTED__
#define XZ_ASSEMBLY_SYMBOL_LOOP 1
// The offsets that xz_lzma_symbols_arm.S builds on.
static_assert(offsetof(lzma2_state, probs) == 64 && offsetof(lzma_loop, pos) == 12 &&
                  offsetof(lzma_loop, state) == 16 && offsetof(lzma_loop, rep0) == 20 &&
                  offsetof(lzma_loop, dict) == 36 && offsetof(lzma_loop, literal_shift) == 60,
              "loop record moved");
static_assert(offsetof(lzma_probabilities, is_rep) == 384 && offsetof(lzma_probabilities, is_rep0) == 408 &&
                  offsetof(lzma_probabilities, is_rep1) == 432 && offsetof(lzma_probabilities, is_rep2) == 456 &&
                  offsetof(lzma_probabilities, is_rep0_long) == 480 &&
                  offsetof(lzma_probabilities, dist_slot) == 864 &&
                  offsetof(lzma_probabilities, dist_special) == 1376 &&
                  offsetof(lzma_probabilities, dist_align) == 1604 &&
                  offsetof(lzma_probabilities, match_len) == 1636 &&
                  offsetof(lzma_probabilities, rep_len) == 2664 &&
                  offsetof(lzma_probabilities, literal) == 3692 && offsetof(length_decoder, low) == 4 &&
                  offsetof(length_decoder, mid) == 260 && offsetof(length_decoder, high) == 516,
              "model moved");
extern "C" uint32_t lzma_decode_symbols(lzma2_state *s);
#endif

namespace {

void reset_state(lzma2_state *s) {
  probability *p = &s->probs.is_match[0][0];
  size_t count = offsetof(lzma_probabilities, literal) / sizeof(probability) +
                 (LITERAL_CODER_SIZE << (s->lc + __builtin_ctz(s->loop.lp_mask + 1)));
  for (size_t i = 0; i < count; ++i)
    p[i] = RC_MODEL_TOTAL / 2;
  s->loop.state = 0;
  s->loop.rep0 = s->loop.rep1 = s->loop.rep2 = s->loop.rep3 = 0;
}

bool set_properties(lzma2_state *s, uint8_t props) {
  if (props >= PROPS_MAX)
    return false;
  uint32_t lc = props % 9;
  props /= 9;
  uint32_t lp = props % 5;
  uint32_t pb = props / 5;
  if (lc + lp > LCLP_MAX)
    return false;
  s->lc = lc;
  s->loop.literal_shift = 8 - lc;
  s->loop.lp_mask = (1u << lp) - 1;
  s->loop.pb_mask = (1u << pb) - 1;
  return true;
}

// One LZMA chunk. dict is the first byte after the last dictionary reset;
// positions count from there.
struct lzma_chunk {
  const uint8_t *in;
  const uint8_t *in_end;
  uint8_t *dict;
  size_t pos;
  size_t end;    // the chunk's last byte + 1
  size_t limit;  // end, or less when the output area ends first
  uint32_t dict_size;
};

// Reads without a bound check: the symbol loop makes sure that a whole
// symbol's worth of bytes is there before it starts one (see tail below).
#define RC_NORMALIZE()                 \
  do {                                 \
    if (range < RC_TOP) {              \
      range <<= 8;                     \
      code = (code << 8) | *in++;      \
    }                                  \
  } while (0)

// RC_IF_0(p) { bit was 0; RC_UPDATE_0(p) } else { RC_UPDATE_1(p) }
#define RC_IF_0(p)                                     \
  RC_NORMALIZE();                                      \
  bound = (range >> RC_MODEL_BITS) * uint32_t(*(p));   \
  if (code < bound)

#define RC_UPDATE_0(p)                                         \
  do {                                                         \
    range = bound;                                             \
    *(p) = probability(*(p) + ((RC_MODEL_TOTAL - *(p)) >> RC_MOVE_BITS)); \
  } while (0)

#define RC_UPDATE_1(p)                                 \
  do {                                                 \
    range -= bound;                                    \
    code -= bound;                                     \
    *(p) = probability(*(p) - (*(p) >> RC_MOVE_BITS)); \
  } while (0)

// Decodes one bit with probability *p without a branch; one_ is all ones
// when the bit is 1.
#define RC_BIT_MASKED(p, one_)                                          \
  RC_NORMALIZE();                                                       \
  uint32_t prob_ = *(p);                                                \
  bound = (range >> RC_MODEL_BITS) * prob_;                             \
  uint32_t one_ = 0u - uint32_t(code >= bound);                         \
  range = (bound & ~one_) | ((range - bound) & one_);                   \
  code -= bound & one_;                                                 \
  *(p) = probability(((prob_ + ((RC_MODEL_TOTAL - prob_) >> RC_MOVE_BITS)) & ~one_) | \
                     ((prob_ - (prob_ >> RC_MOVE_BITS)) & one_))

// One step down a bit tree: sym becomes 2 * sym + bit.
#define RC_TREE_STEP(probs, sym)       \
  do {                                 \
    RC_BIT_MASKED((probs) + (sym), m_); \
    sym = (sym << 1) - m_;             \
  } while (0)

// One step of a reversed bit tree: the bit goes to bit `shift` of value.
#define RC_REVERSE_STEP(probs, sym, value, shift) \
  do {                                            \
    RC_BIT_MASKED((probs) + (sym), m_);           \
    sym = (sym << 1) - m_;                        \
    value += (m_ & 1u) << (shift);                \
  } while (0)

// One bit of a literal coded against the byte at distance rep0 + 1.
#define RC_MATCHED_STEP(probs, sym, match_byte, offset)        \
  do {                                                         \
    match_byte <<= 1;                                          \
    uint32_t match_bit_ = match_byte & offset;                 \
    RC_BIT_MASKED((probs) + offset + match_bit_ + sym, m_);    \
    sym = (sym << 1) - m_;                                     \
    offset &= match_bit_ ^ ~m_;                                \
  } while (0)

// A bit-tree step that loads both children's probabilities while the bit is
// being decoded, so the next step need not wait for a load: p holds
// probs[sym] on entry and probs[new sym] on exit. Not for a tree's last
// level, whose children lie outside the tree.
#define RC_TREE_STEP_AHEAD(probs, sym, p)                               \
  do {                                                                  \
    RC_NORMALIZE();                                                     \
    bound = (range >> RC_MODEL_BITS) * p;                               \
    uint32_t child0_ = (probs)[2 * sym];                                \
    uint32_t child1_ = (probs)[2 * sym + 1];                            \
    uint32_t one_ = 0u - uint32_t(code >= bound);                       \
    range = (bound & ~one_) | ((range - bound) & one_);                 \
    code -= bound & one_;                                               \
    (probs)[sym] = probability(((p + ((RC_MODEL_TOTAL - p) >> RC_MOVE_BITS)) & ~one_) | \
                               ((p - (p >> RC_MOVE_BITS)) & one_));     \
    sym = (sym << 1) - one_;                                            \
    p = (child0_ & ~one_) | (child1_ & one_);                           \
  } while (0)

// RC_MATCHED_STEP with the same look-ahead: both candidates for the next
// probability are loaded while the bit is decoded. p holds the probability
// at offset + match_bit + sym, match_byte is already shifted for this step.
#define RC_MATCHED_STEP_AHEAD(probs, sym, match_byte, offset, p)        \
  do {                                                                  \
    uint32_t match_bit_ = match_byte & offset;                          \
    RC_NORMALIZE();                                                     \
    bound = (range >> RC_MODEL_BITS) * p;                               \
    uint32_t next_byte_ = match_byte << 1;                              \
    uint32_t offset0_ = offset & ~match_bit_;                           \
    uint32_t offset1_ = offset & match_bit_;                            \
    uint32_t child0_ = (probs)[offset0_ + (next_byte_ & offset0_) + 2 * sym];      \
    uint32_t child1_ = (probs)[offset1_ + (next_byte_ & offset1_) + 2 * sym + 1];  \
    uint32_t one_ = 0u - uint32_t(code >= bound);                       \
    range = (bound & ~one_) | ((range - bound) & one_);                 \
    code -= bound & one_;                                               \
    (probs)[offset + match_bit_ + sym] =                                \
        probability(((p + ((RC_MODEL_TOTAL - p) >> RC_MOVE_BITS)) & ~one_) | \
                    ((p - (p >> RC_MOVE_BITS)) & one_));                \
    sym = (sym << 1) - one_;                                            \
    offset = (offset0_ & ~one_) | (offset1_ & one_);                    \
    match_byte = next_byte_;                                            \
    p = (child0_ & ~one_) | (child1_ & one_);                           \
  } while (0)

// The look-ahead steps of the longer trees, written out.
#define RC_REPEAT_5(step) step; step; step; step; step
#define RC_REPEAT_7(step) step; step; step; step; step; step; step

#define RC_TREE3(probs, sym)                  \
  do {                                        \
    sym = 1;                                  \
    uint32_t ahead_ = (probs)[1];             \
    RC_TREE_STEP_AHEAD(probs, sym, ahead_);   \
    RC_TREE_STEP_AHEAD(probs, sym, ahead_);   \
    RC_TREE_STEP(probs, sym);                 \
  } while (0)

#define RC_TREE6(probs, sym)                              \
  do {                                                    \
    sym = 1;                                              \
    uint32_t ahead_ = (probs)[1];                         \
    RC_REPEAT_5(RC_TREE_STEP_AHEAD(probs, sym, ahead_));  \
    RC_TREE_STEP(probs, sym);                             \
  } while (0)

#define RC_TREE8(probs, sym)                              \
  do {                                                    \
    sym = 1;                                              \
    uint32_t ahead_ = (probs)[1];                         \
    RC_REPEAT_7(RC_TREE_STEP_AHEAD(probs, sym, ahead_));  \
    RC_TREE_STEP(probs, sym);                             \
  } while (0)

// Match length minus MATCH_LEN_MIN into len.
#define DECODE_LENGTH(ld, len)                                   \
  do {                                                           \
    probability *q_ = &(ld).choice;                              \
    RC_IF_0(q_) {                                                \
      RC_UPDATE_0(q_);                                           \
      RC_TREE3((ld).low[pos_state], len);                        \
      len -= LEN_LOW_SYMBOLS;                                    \
    } else {                                                     \
      RC_UPDATE_1(q_);                                           \
      q_ = &(ld).choice2;                                        \
      RC_IF_0(q_) {                                              \
        RC_UPDATE_0(q_);                                         \
        RC_TREE3((ld).mid[pos_state], len);                      \
        len += LEN_LOW_SYMBOLS - LEN_MID_SYMBOLS;                \
      } else {                                                   \
        RC_UPDATE_1(q_);                                         \
        RC_TREE8((ld).high, len);                                \
        len += LEN_LOW_SYMBOLS + LEN_MID_SYMBOLS - LEN_HIGH_SYMBOLS; \
      }                                                          \
    }                                                            \
  } while (0)

#ifndef XZ_ASSEMBLY_SYMBOL_LOOP
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__ARM_FEATURE_UNALIGNED)
constexpr bool UNALIGNED_WORDS = true;
#else
constexpr bool UNALIGNED_WORDS = false;
#endif
constexpr size_t COPY_WORD = 8;

// Copies len bytes from distance + 1 back; the areas overlap when the
// distance is shorter than the length, and then the copy repeats a pattern.
// room is how far the chunk lets the copy write: where the processor
// handles unaligned words, whole words are copied and up to 7 bytes past
// the match are written, to be overwritten by what follows in the chunk.
// A hint that the match source at distance + 1 back will be read soon; a
// far one is not in the cache, and waiting for it dominates a match.
inline void prefetch_source(const uint8_t *dst, uint32_t distance) {
  __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(dst) - distance - 1));
}

inline void copy_match(uint8_t *dst, size_t distance, size_t len, size_t room) {
  const uint8_t *src = dst - distance - 1;
  if (UNALIGNED_WORDS && distance + 1 >= COPY_WORD && room >= len + COPY_WORD - 1) {
    // Each word read lies wholly before the word written.
    uint8_t *end = dst + len;
    do {
      uint64_t w;
      memcpy(&w, src, COPY_WORD);
      memcpy(dst, &w, COPY_WORD);
      src += COPY_WORD;
      dst += COPY_WORD;
    } while (dst < end);
    return;
  }
  if (distance == 0) {
    memset(dst, *src, len);
    return;
  }
  if (distance + 1 >= len) {
    memcpy(dst, src, len);
    return;
  }
  do
    *dst++ = *src++;
  while (--len != 0);
}

uint32_t lzma_decode_symbols(lzma2_state *s) {
  lzma_loop &l = s->loop;
  uint32_t range = l.range;
  uint32_t code = l.code;
  const uint8_t *in = l.in;
  const uint8_t *const fast_end = l.fast_end;
  uint32_t bound;
  lzma_probabilities *const pr = &s->probs;
  uint8_t *const dict = l.dict;
  size_t pos = l.pos;
  // limit, dict_size and pb_mask are read from the record where used:
  // registers are short in the symbol loop, and L1 loads off the critical
  // path cost less than spills.
  uint32_t state = l.state;
  // rep1 to rep3 stay in the record: they are needed a few times a match at
  // most.
  uint32_t rep0 = l.rep0;
  uint32_t &rep1 = l.rep1, &rep2 = l.rep2, &rep3 = l.rep3;
  uint32_t prev_byte = pos != 0 ? dict[pos - 1] : 0;
  uint32_t ret = LOOP_STOPPED;

  while (pos < l.limit && in <= fast_end) {
    const uint32_t pos_state = uint32_t(pos) & l.pb_mask;
    probability *p = &pr->is_match[state][pos_state];
    RC_IF_0(p) {
      RC_UPDATE_0(p);
      probability *lit =
          pr->literal + LITERAL_CODER_SIZE * (((uint32_t(pos) & l.lp_mask) << 8 | prev_byte) >> l.literal_shift);
      uint32_t sym;
      if (state < LITERAL_STATES) {
        RC_TREE8(lit, sym);
        state = state < 4 ? 0 : state - 3;
      } else {
        uint32_t match_byte = uint32_t(dict[pos - rep0 - 1]) << 1;
        uint32_t offset = 0x100;
        sym = 1;
        uint32_t p_ahead = lit[offset + (match_byte & offset) + 1];
        RC_REPEAT_7(RC_MATCHED_STEP_AHEAD(lit, sym, match_byte, offset, p_ahead));
        match_byte >>= 1;  // RC_MATCHED_STEP shifts it itself
        RC_MATCHED_STEP(lit, sym, match_byte, offset);
        state = state < 10 ? state - 3 : state - 6;
      }
      prev_byte = uint8_t(sym);
      dict[pos++] = uint8_t(sym);
      continue;
    }
    RC_UPDATE_1(p);

    // A new match or a repeated one: both decode a length, with a decoder
    // of their own; only a new match decodes a distance after it.
    uint32_t len;
    length_decoder *ld;
    bool new_match;
    p = &pr->is_rep[state];
    RC_IF_0(p) {
      RC_UPDATE_0(p);
      state = state < LITERAL_STATES ? 7 : 10;
      ld = &pr->match_len;
      new_match = true;
    } else {
      RC_UPDATE_1(p);
      prefetch_source(dict + pos, rep1);
      prefetch_source(dict + pos, rep2);
      prefetch_source(dict + pos, rep3);
      p = &pr->is_rep0[state];
      RC_IF_0(p) {
        RC_UPDATE_0(p);
        p = &pr->is_rep0_long[state][pos_state];
        RC_IF_0(p) {
          RC_UPDATE_0(p);
          // One byte from distance rep0 + 1.
          state = state < LITERAL_STATES ? 9 : 11;
          if (rep0 >= pos)
            goto bad_data;
          prev_byte = dict[pos - rep0 - 1];
          dict[pos++] = uint8_t(prev_byte);
          continue;
        }
        RC_UPDATE_1(p);
      } else {
        RC_UPDATE_1(p);
        uint32_t dist;
        p = &pr->is_rep1[state];
        RC_IF_0(p) {
          RC_UPDATE_0(p);
          dist = rep1;
        } else {
          RC_UPDATE_1(p);
          p = &pr->is_rep2[state];
          RC_IF_0(p) {
            RC_UPDATE_0(p);
            dist = rep2;
          } else {
            RC_UPDATE_1(p);
            dist = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = dist;
      }
      state = state < LITERAL_STATES ? 8 : 11;
      ld = &pr->rep_len;
      new_match = false;
    }

    DECODE_LENGTH(*ld, len);

    if (new_match) {
      probability *slot_probs = pr->dist_slot[len < DIST_STATES ? len : DIST_STATES - 1];
      uint32_t slot;
      RC_TREE6(slot_probs, slot);
      slot -= DIST_SLOTS;
      uint32_t dist = slot;
      if (slot >= DIST_MODEL_START) {
        uint32_t direct = (slot >> 1) - 1;
        dist = (2 | (slot & 1)) << direct;
        uint32_t sym = 1;
        if (slot < DIST_MODEL_END) {
          probability *sp = pr->dist_special + dist - slot - 1;
          for (uint32_t i = 0; i < direct; ++i)
            RC_REVERSE_STEP(sp, sym, dist, i);
        } else {
          uint32_t high = 0;
          for (uint32_t i = direct - ALIGN_BITS; i != 0; --i) {
            RC_NORMALIZE();
            range >>= 1;
            code -= range;
            uint32_t t = 0u - (code >> 31);
            code += range & t;
            high = (high << 1) + (t + 1);
          }
          dist += high << ALIGN_BITS;
          prefetch_source(dict + pos, dist | (ALIGN_SYMBOLS - 1));
          RC_REVERSE_STEP(pr->dist_align, sym, dist, 0);
          RC_REVERSE_STEP(pr->dist_align, sym, dist, 1);
          RC_REVERSE_STEP(pr->dist_align, sym, dist, 2);
          RC_REVERSE_STEP(pr->dist_align, sym, dist, 3);
        }
      }
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      rep0 = dist;
      // Also refuses the end-of-payload marker (distance 0xFFFFFFFF), which
      // LZMA2 does not use.
      if (dist >= pos || dist >= l.dict_size)
        goto bad_data;
    } else if (rep0 >= pos) {
      goto bad_data;
    }

    len += MATCH_LEN_MIN;
    if (len > l.limit - pos) {
      ret = LOOP_TOO_LONG;
      break;
    }
    copy_match(dict + pos, rep0, len, l.limit - pos);
    pos += len;
    prev_byte = dict[pos - 1];
  }

  goto done;

bad_data:
  ret = LOOP_BAD_DATA;
done:
  l.range = range;
  l.code = code;
  l.in = in;
  l.pos = pos;
  l.state = state;
  l.rep0 = rep0;
  return ret;
}
#endif

xz_ret lzma_decode_chunk(lzma2_state *s, const lzma_chunk *c) {
  const uint8_t *in = c->in;
  const uint8_t *in_end = c->in_end;
  // The first byte is always 0: the encoder's carry spill-over.
  if (size_t(in_end - in) < RC_INIT_BYTES || in[0] != 0)
    return XZ_DATA_ERROR;
  lzma_loop &l = s->loop;
  l.range = 0xFFFFFFFF;
  l.code = uint32_t(in[1]) << 24 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 8 | in[4];
  l.in = in + RC_INIT_BYTES;
  l.dict = c->dict;
  l.pos = c->pos;
  l.limit = c->limit;
  l.dict_size = c->dict_size;

  // Bound checks once a symbol instead of once a bit: a symbol may start
  // only at or before fast_end. The last bytes of the chunk are decoded from
  // tail, a copy followed by zeros, where a symbol that runs past the end
  // reads zeros instead of what lies behind the chunk; it is caught at the
  // next symbol or at the end of the chunk.
  uint8_t tail[2 * SYMBOL_BYTES_MAX];
  bool in_tail = false;
  if (size_t(in_end - l.in) > SYMBOL_BYTES_MAX)
    l.fast_end = in_end - SYMBOL_BYTES_MAX;
  for (;;) {
    if (in_tail || size_t(in_end - l.in) > SYMBOL_BYTES_MAX) {
      uint32_t r = lzma_decode_symbols(s);
      if (r == LOOP_BAD_DATA)
        return XZ_DATA_ERROR;
      // A match never runs past its chunk; past the output area it may.
      if (r == LOOP_TOO_LONG)
        return c->limit == c->end ? XZ_DATA_ERROR : XZ_BUF_ERROR;
      if (l.pos >= l.limit)
        break;
      if (in_tail)
        return XZ_DATA_ERROR;  // the input ended before the chunk did
    }
    size_t left = size_t(in_end - l.in);
    memcpy(tail, l.in, left);
    memset(tail + left, 0, sizeof tail - left);
    l.in = tail;
    in_end = tail + left;
    l.fast_end = in_end;
    in_tail = true;
  }

  if (l.pos < c->end)
    return XZ_BUF_ERROR;
  // The encoder's flush leaves the decoder one normalisation behind and the
  // code at zero; anything else means the chunk sizes lie.
  in = l.in;
  uint32_t code = l.code;
  if (l.range < RC_TOP)
    code = (code << 8) | *in++;
  if (code != 0 || !in_tail || in != in_end)
    return XZ_DATA_ERROR;
  return XZ_OK;
}

uint32_t get_be16(const uint8_t *p) { return uint32_t(p[0]) << 8 | p[1]; }

}  // namespace

namespace xz_internal {

size_t lzma2_state_size() { return sizeof(lzma2_state); }

xz_ret lzma2_decode_block(lzma2_state *s, uint32_t dict_size, const uint8_t *in, size_t *in_pos,
                          size_t in_size, uint8_t *out, size_t *out_pos, size_t out_size) {
  size_t ip = *in_pos;
  size_t op = *out_pos;
  size_t dict_start = op;
  bool need_dict_reset = true;
  bool need_properties = true;

  for (;;) {
    if (ip >= in_size)
      return XZ_DATA_ERROR;
    uint8_t control = in[ip++];
    if (control == CONTROL_END) {
      *in_pos = ip;
      *out_pos = op;
      return XZ_STREAM_END;
    }
    if (control >= CONTROL_LZMA_RESET_DICT || control == CONTROL_COPY_RESET_DICT) {
      // A new dictionary wants new properties before the next LZMA chunk.
      need_dict_reset = false;
      need_properties = true;
      dict_start = op;
    } else if (need_dict_reset) {
      return XZ_DATA_ERROR;
    }

    if (control < CONTROL_LZMA) {
      if (control > CONTROL_COPY || in_size - ip < 2)
        return XZ_DATA_ERROR;
      size_t size = get_be16(in + ip) + 1;
      ip += 2;
      if (in_size - ip < size)
        return XZ_DATA_ERROR;
      if (out_size - op < size)
        return XZ_BUF_ERROR;
      memcpy(out + op, in + ip, size);
      ip += size;
      op += size;
      continue;
    }

    if (in_size - ip < 4)
      return XZ_DATA_ERROR;
    size_t unpacked = (size_t(control & 0x1F) << 16) + get_be16(in + ip) + 1;
    size_t packed = get_be16(in + ip + 2) + 1;
    ip += 4;
    if (control >= CONTROL_LZMA_NEW_PROPS) {
      if (ip >= in_size || !set_properties(s, in[ip]))
        return XZ_DATA_ERROR;
      ++ip;
      need_properties = false;
    } else if (need_properties) {
      return XZ_DATA_ERROR;
    }
    if (control >= CONTROL_LZMA_RESET_STATE)
      reset_state(s);

    lzma_chunk c;
    c.in = in + ip;
    c.in_end = in + ip + (packed < in_size - ip ? packed : in_size - ip);
    c.dict = out + dict_start;
    c.pos = op - dict_start;
    c.end = c.pos + unpacked;
    c.limit = out_size - op < unpacked ? c.pos + (out_size - op) : c.end;
    c.dict_size = dict_size;
    xz_ret ret = lzma_decode_chunk(s, &c);
    if (ret != XZ_OK)
      return ret;
    ip += packed;
    op += unpacked;
  }
}

}  // namespace xz_internal
