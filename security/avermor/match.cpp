// Automata of the path-profile module: unpacking the compressed tables a
// policy stream carries, checking them, and running strings through them.
//
// A table set holds, per state, a base index into the shared next/check slot
// arrays and a default state. A byte c taken in state s lands in slot
// base(s) + c when check says s owns it; otherwise the run falls back to the
// default state, and keeps falling back while the state it left was
// diff-encoded. Tables are converted to host order once, when unpacked; an
// unpacked DFA never changes, so matching takes no lock.
#include <korvu/errno.h>
#include <korvu/err.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>
#include <korvu/vmalloc.h>

#include "include/match.h"

static struct table_header *unpack_table(const char *blob, size_t bsize, size_t *consumed)
{
	if (bsize < 12)
		return nullptr;
	u16 id = get_unaligned_be16(blob);
	u16 width = get_unaligned_be16(blob + 2);
	u32 entries = get_unaligned_be32(blob + 8);
	if (id < 1 || id > YYTD_ID_TSIZE + 1)
		return nullptr;
	if (width != YYTD_DATA8 && width != YYTD_DATA16 && width != YYTD_DATA32)
		return nullptr;
	if (entries == 0)
		return nullptr;
	u64 bytes = u64(entries) * width;
	u64 padded = (12 + bytes + 7) & ~u64(7);
	if (padded > bsize)
		return nullptr;

	auto *table = static_cast<struct table_header *>(kvzalloc(sizeof(struct table_header) + bytes, GFP_KERNEL));
	if (!table)
		return static_cast<struct table_header *>(ERR_PTR(-ENOMEM));
	table->td_id = id;
	table->td_flags = width;
	table->td_hilen = 0;
	table->td_lolen = entries;
	const char *src = blob + 12;
	for (u32 i = 0; i < entries; i++) {
		if (width == YYTD_DATA8)
			reinterpret_cast<u8 *>(table->td_data)[i] = u8(src[i]);
		else if (width == YYTD_DATA16)
			reinterpret_cast<u16 *>(table->td_data)[i] = get_unaligned_be16(src + 2 * i);
		else
			reinterpret_cast<u32 *>(table->td_data)[i] = get_unaligned_be32(src + 4 * i);
	}
	/* Large tables may come from the virtual area allocator; its lazily
	 * unmapped areas are given back before more are asked for. */
	if (is_vmalloc_addr(table))
		vm_unmap_aliases();
	*consumed = size_t(padded);
	return table;
}

static void dfa_free(struct aa_dfa *dfa)
{
	for (auto &t : dfa->tables) {
		kvfree(t);
		t = nullptr;
	}
	kfree(dfa);
}

extern "C" void aa_dfa_free_kref(struct kref *kref)
{
	dfa_free(container_of(kref, struct aa_dfa, count));
}

/* The table set's own consistency: every table a matcher reads is present
 * and sized for the state and slot counts. */
static bool verify_headers(struct aa_dfa *dfa, int flags)
{
	struct table_header **t = dfa->tables;
	if (!t[YYTD_ID_DEF] || !t[YYTD_ID_BASE] || !t[YYTD_ID_NXT] || !t[YYTD_ID_CHK])
		return false;
	u32 states = t[YYTD_ID_BASE]->td_lolen;
	if (ACCEPT1_FLAGS(flags) && (!t[YYTD_ID_ACCEPT] || t[YYTD_ID_ACCEPT]->td_lolen != states))
		return false;
	if (ACCEPT2_FLAGS(flags) && (!t[YYTD_ID_ACCEPT2] || t[YYTD_ID_ACCEPT2]->td_lolen != states))
		return false;
	if (t[YYTD_ID_DEF]->td_lolen != states)
		return false;
	if (t[YYTD_ID_NXT]->td_lolen != t[YYTD_ID_CHK]->td_lolen)
		return false;
	if (t[YYTD_ID_EC] && t[YYTD_ID_EC]->td_lolen != 256)
		return false;
	return true;
}

/* Every state's slots lie inside next/check, every state number stored is
 * a state, and no chain of diff-encoded defaults loops. */
static bool verify_states(struct aa_dfa *dfa)
{
	u32 states = aa_dfa_state_count(dfa);
	u32 slots = dfa->tables[YYTD_ID_NXT]->td_lolen;
	u32 *base = BASE_TABLE(dfa);
	u16 *def = DEFAULT_TABLE(dfa);
	u16 *next = NEXT_TABLE(dfa);
	u16 *check = CHECK_TABLE(dfa);

	for (u32 i = 0; i < states; i++) {
		u32 b = base[i] & 0xffffff;
		if (def[i] >= states) {
			pr_err("Avermor DFA default state out of bounds");
			return false;
		}
		if (base[i] & MATCH_FLAGS_INVALID) {
			pr_err("Avermor DFA state with invalid match flags");
			return false;
		}
		if ((base[i] & MATCH_FLAG_DIFF_ENCODE) && !(dfa->flags & YYTH_FLAG_DIFF_ENCODE)) {
			pr_err("Avermor DFA diff encoded transition state without header flag");
			return false;
		}
		if (base[i] & MATCH_FLAG_OOB_TRANSITION) {
			if (b < dfa->max_oob) {
				pr_err("Avermor DFA out of bad transition out of range");
				return false;
			}
			if (!(dfa->flags & YYTH_FLAG_OOB_TRANS)) {
				pr_err("Avermor DFA out of bad transition state without header flag");
				return false;
			}
		}
		if (u64(b) + 255 >= slots) {
			pr_err("Avermor DFA next/check upper bounds error\n");
			return false;
		}
	}
	for (u32 i = 0; i < slots; i++)
		if (next[i] >= states || check[i] >= states)
			return false;

	for (u32 i = 0; i < states; i++) {
		u32 j = i;
		while ((base[j] & MATCH_FLAG_DIFF_ENCODE) && !(base[j] & MARK_DIFF_ENCODE_VERIFIED)) {
			if (base[j] & MARK_DIFF_ENCODE)
				return false;
			if (def[j] == j)
				return false;
			base[j] |= MARK_DIFF_ENCODE;
			j = def[j];
		}
		for (j = i; base[j] & MATCH_FLAG_DIFF_ENCODE; j = def[j]) {
			if (j < i)
				break;
			base[j] &= ~MARK_DIFF_ENCODE;
			base[j] |= MARK_DIFF_ENCODE_VERIFIED;
		}
	}
	return true;
}

extern "C" struct aa_dfa *aa_dfa_unpack(void *blob, size_t size, int flags)
{
	const char *data = static_cast<const char *>(blob);
	int error = -EPROTO;
	auto *dfa = static_cast<struct aa_dfa *>(kzalloc(sizeof(struct aa_dfa), GFP_KERNEL));
	if (!dfa)
		return static_cast<struct aa_dfa *>(ERR_PTR(-ENOMEM));
	kref_init(&dfa->count);

	if (size < 16 || get_unaligned_be32(data) != YYTH_MAGIC)
		goto fail;
	{
		u32 hsize = get_unaligned_be32(data + 4);
		if (hsize > size)
			goto fail;
		dfa->flags = get_unaligned_be16(data + 12);
		if (dfa->flags & ~YYTH_FLAGS)
			goto fail;
		dfa->max_oob = 1;
		data += hsize;
		size -= hsize;
	}

	while (size > 0) {
		size_t used = 0;
		struct table_header *table = unpack_table(data, size, &used);
		if (IS_ERR(table)) {
			error = -ENOMEM;
			goto fail;
		}
		if (!table)
			goto fail;
		u16 w = table->td_flags;
		bool ok;
		switch (table->td_id) {
		case YYTD_ID_ACCEPT + 1:
			ok = (w & ACCEPT1_FLAGS(flags)) != 0;
			break;
		case YYTD_ID_ACCEPT2 + 1:
			ok = (w & ACCEPT2_FLAGS(flags)) != 0;
			break;
		case YYTD_ID_BASE + 1:
			ok = w == YYTD_DATA32;
			break;
		case YYTD_ID_DEF + 1:
		case YYTD_ID_NXT + 1:
		case YYTD_ID_CHK + 1:
			ok = w == YYTD_DATA16;
			break;
		case YYTD_ID_EC + 1:
			ok = w == YYTD_DATA8;
			break;
		default: /* meta and the id beyond the table set */
			ok = false;
			break;
		}
		u16 slot = table->td_id - 1;
		if (!ok || dfa->tables[slot]) {
			kvfree(table);
			goto fail;
		}
		table->td_id = slot;
		dfa->tables[slot] = table;
		data += used;
		size -= used;
	}

	if (!verify_headers(dfa, flags))
		goto fail;
	/* Matching trusts base, default, next and check to stay in bounds, so
	 * the states are verified on every load, not only when asked. */
	if (!verify_states(dfa))
		goto fail;
	return dfa;

fail:
	dfa_free(dfa);
	return static_cast<struct aa_dfa *>(ERR_PTR(error));
}

/* One byte (already class-mapped) from state s, following defaults as far
 * as diff-encoding asks when full is set. */
static inline aa_state_t step(struct aa_dfa *dfa, aa_state_t s, unsigned int c, bool full)
{
	u32 *base = BASE_TABLE(dfa);
	u16 *def = DEFAULT_TABLE(dfa);
	u16 *next = NEXT_TABLE(dfa);
	u16 *check = CHECK_TABLE(dfa);
	for (;;) {
		u32 b = base[s];
		u32 p = (b & 0xffffff) + c;
		if (check[p] == s)
			return next[p];
		s = def[s];
		if (!full || !(b & MATCH_FLAG_DIFF_ENCODE))
			return s;
	}
}

static inline unsigned int map_byte(const u8 *equiv, char c)
{
	u8 b = u8(c);
	return equiv ? equiv[b] : b;
}

extern "C" aa_state_t aa_dfa_match_len(struct aa_dfa *dfa, aa_state_t start, const char *str, int len)
{
	if (start == DFA_NOMATCH)
		return DFA_NOMATCH;
	const u8 *equiv = EQUIV_TABLE(dfa);
	aa_state_t s = start;
	for (int i = 0; i < len; i++)
		s = step(dfa, s, map_byte(equiv, str[i]), true);
	return s;
}

extern "C" aa_state_t aa_dfa_match(struct aa_dfa *dfa, aa_state_t start, const char *str)
{
	if (start == DFA_NOMATCH)
		return DFA_NOMATCH;
	const u8 *equiv = EQUIV_TABLE(dfa);
	aa_state_t s = start;
	for (; *str; str++)
		s = step(dfa, s, map_byte(equiv, *str), true);
	return s;
}

extern "C" aa_state_t aa_dfa_next(struct aa_dfa *dfa, aa_state_t state, const char c)
{
	return step(dfa, state, map_byte(EQUIV_TABLE(dfa), c), true);
}

extern "C" aa_state_t aa_dfa_outofband_transition(struct aa_dfa *dfa, aa_state_t state)
{
	u32 b = BASE_TABLE(dfa)[state];
	if (!(b & MATCH_FLAG_OOB_TRANSITION))
		return DFA_NOMATCH;
	/* The out-of-band slot sits just below the base (verified to be at
	 * least max_oob), reached by a byte value of -1. */
	u16 *def = DEFAULT_TABLE(dfa);
	u16 *next = NEXT_TABLE(dfa);
	u16 *check = CHECK_TABLE(dfa);
	aa_state_t s = state;
	for (;;) {
		u32 bs = BASE_TABLE(dfa)[s];
		u32 idx = bs & 0xffffff;
		if (idx >= dfa->max_oob && check[idx - dfa->max_oob] == s)
			return next[idx - dfa->max_oob];
		s = def[s];
		if (!(bs & MATCH_FLAG_DIFF_ENCODE))
			return s;
	}
}

extern "C" aa_state_t aa_dfa_match_until(struct aa_dfa *dfa, aa_state_t start, const char *str,
					 const char **retpos)
{
	if (start == DFA_NOMATCH)
		return DFA_NOMATCH;
	const u8 *equiv = EQUIV_TABLE(dfa);
	u32 *accept = ACCEPT_TABLE(dfa);
	aa_state_t s = start;
	while (*str) {
		s = step(dfa, s, map_byte(equiv, *str++), false);
		if (accept[s])
			break;
	}
	*retpos = str;
	return s;
}

extern "C" aa_state_t aa_dfa_matchn_until(struct aa_dfa *dfa, aa_state_t start, const char *str, int n,
					  const char **retpos)
{
	*retpos = nullptr;
	if (start == DFA_NOMATCH)
		return DFA_NOMATCH;
	const u8 *equiv = EQUIV_TABLE(dfa);
	u32 *accept = ACCEPT_TABLE(dfa);
	aa_state_t s = start;
	const char *p = str;
	for (; n > 0; n--) {
		s = step(dfa, s, map_byte(equiv, *p++), false);
		if (accept[s])
			break;
	}
	*retpos = p;
	return s;
}

extern "C" aa_state_t aa_dfa_leftmatch(struct aa_dfa *dfa, aa_state_t start, const char *str, unsigned int *count)
{
	*count = 0;
	if (start == DFA_NOMATCH)
		return DFA_NOMATCH;
	struct match_workbuf wb = {};
	wb.size = MATCH_HISTORY_SIZE;
	const u8 *equiv = EQUIV_TABLE(dfa);
	aa_state_t s = start;
	while (*str) {
		wb.history[wb.pos] = s;
		s = step(dfa, s, map_byte(equiv, *str++), false);
		/* A state met again within the history means the run entered a
		 * repeating part: the bytes since then do not count. */
		if (wb.history[wb.pos] >= s && wb.len) {
			unsigned int pos = wb.pos;
			for (unsigned int i = 0; i < wb.len; i++) {
				if (wb.history[pos] == s) {
					s = aa_dfa_match(dfa, s, str);
					*count -= i;
					goto out;
				}
				pos = (pos + MATCH_HISTORY_SIZE - 1) % MATCH_HISTORY_SIZE;
			}
		}
		wb.pos = (wb.pos + 1) % MATCH_HISTORY_SIZE;
		if (wb.len < MATCH_HISTORY_SIZE)
			wb.len++;
		(*count)++;
	}
out:
	if (!s)
		*count = 0;
	return s;
}

// The built-in automata, laid out as a policy stream would carry them:
// table ids 1, 7, 2, 4, 8, 3, header flags 0, an all-zero accept2 table.
namespace {

struct Transition {
	u16 state;
	u16 byte;
	u16 target;
};

constexpr size_t padded_table(size_t entries, size_t width)
{
	return (12 + entries * width + 7) & ~size_t(7);
}

constexpr size_t builtin_size(size_t states, size_t slots)
{
	return 24 + 3 * padded_table(states, 4) + padded_table(states, 2) + 2 * padded_table(slots, 2);
}

template <size_t N> struct Blob {
	u8 bytes[N] = {};
	size_t pos = 0;
	constexpr void be(u32 v, int width)
	{
		for (int i = width - 1; i >= 0; i--)
			bytes[pos++] = u8(v >> (8 * i));
	}
	constexpr void table_start(u16 id, u16 width, u32 entries)
	{
		be(id, 2);
		be(width, 2);
		be(0, 4);
		be(entries, 4);
	}
	constexpr void align() { pos = (pos + 7) & ~size_t(7); }
};

/* Each state's base index is its own number, or 0 for all when the slots
 * leave room for one state's row only; defaults as given. */
template <size_t States, size_t Slots, size_t T>
constexpr Blob<builtin_size(States, Slots)> builtin_dfa(const u16 (&def)[States], const u32 (&accept)[States],
							 const Transition (&trans)[T])
{
	Blob<builtin_size(States, Slots)> b;
	u16 next[Slots] = {};
	u16 check[Slots] = {};
	for (const Transition &t : trans) {
		next[t.state + t.byte] = t.target;
		check[t.state + t.byte] = t.state;
	}
	b.be(YYTH_MAGIC, 4);
	b.be(24, 4);
	b.be(u32(builtin_size(States, Slots)), 4);
	b.be(0, 2);
	const char version[] = "notflex";
	for (size_t i = 0; i < sizeof(version); i++)
		b.bytes[b.pos++] = u8(version[i]);
	b.pos = 24;
	b.table_start(YYTD_ID_ACCEPT + 1, 4, States);
	for (u32 a : accept)
		b.be(a, 4);
	b.align();
	b.table_start(YYTD_ID_ACCEPT2 + 1, 4, States);
	b.pos += 4 * States;
	b.align();
	b.table_start(YYTD_ID_BASE + 1, 4, States);
	for (size_t s = 0; s < States; s++)
		b.be(u32(Slots >= States + 255 ? s : 0), 4);
	b.align();
	b.table_start(YYTD_ID_DEF + 1, 2, States);
	for (u16 d : def)
		b.be(d, 2);
	b.align();
	b.table_start(YYTD_ID_NXT + 1, 2, Slots);
	for (u16 n : next)
		b.be(n, 2);
	b.align();
	b.table_start(YYTD_ID_CHK + 1, 2, Slots);
	for (u16 c : check)
		b.be(c, 2);
	b.align();
	return b;
}

/* Nothing matches: both states lead to the trap state on every byte. */
constexpr u16 null_def[2] = {0, 0};
constexpr u32 null_accept[2] = {0, 0};
constexpr Transition null_trans[1] = {{0, 0, 0}};
constexpr auto null_blob = builtin_dfa<2, 256>(null_def, null_accept, null_trans);
static_assert(sizeof(null_blob.bytes) == 1168);

/* Finds "//&" after at least one byte that is not a slash; a NUL ends the
 * search from any state. */
constexpr u16 split_def[6] = {0, 2, 2, 2, 2, 2};
constexpr u32 split_accept[6] = {0, 0, 0, 0, 0, 1};
constexpr Transition split_trans[] = {
	{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0},
	{1, '/', 1}, {2, '/', 3}, {3, '/', 4}, {4, '&', 5}, {4, '/', 1}, {5, '/', 3},
};
constexpr auto split_blob = builtin_dfa<6, 261>(split_def, split_accept, split_trans);
static_assert(sizeof(split_blob.bytes) == 1240);

struct aa_dfa *nulldfa;
struct aa_dfa *stacksplitdfa;

} // namespace

extern "C" struct aa_dfa *aa_dfa_null(void)
{
	return nulldfa;
}

extern "C" struct aa_dfa *aa_dfa_stacksplit(void)
{
	return stacksplitdfa;
}

extern "C" int aa_setup_dfa_engine(void)
{
	const int flags = TO_ACCEPT1_FLAG(YYTD_DATA32) | TO_ACCEPT2_FLAG(YYTD_DATA32);
	/* The unpacker writes verification marks into the copy it makes, never
	 * into the blob, so the constant data can be handed over as is. */
	nulldfa = aa_dfa_unpack(const_cast<u8 *>(null_blob.bytes), sizeof(null_blob.bytes), flags);
	if (IS_ERR(nulldfa)) {
		int error = PTR_ERR(nulldfa);
		nulldfa = nullptr;
		return error;
	}
	stacksplitdfa = aa_dfa_unpack(const_cast<u8 *>(split_blob.bytes), sizeof(split_blob.bytes), flags);
	if (IS_ERR(stacksplitdfa)) {
		int error = PTR_ERR(stacksplitdfa);
		stacksplitdfa = nullptr;
		aa_put_dfa(nulldfa);
		nulldfa = nullptr;
		return error;
	}
	return 0;
}

extern "C" void aa_teardown_dfa_engine(void)
{
	aa_put_dfa(stacksplitdfa);
	aa_put_dfa(nulldfa);
	stacksplitdfa = nullptr;
	nulldfa = nullptr;
}
