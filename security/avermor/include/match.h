/* Deterministic automata of the path-profile module: the compressed table
 * format a policy stream carries, its load-time checks and the matchers every
 * mediation path runs. A DFA is immutable once unpacked; only its reference
 * count changes. */
#pragma once

#include <korvu/kref.h>
#include <korvu/types.h>

/* Defines the in-memory form of a compressed automaton and the calls that load, run and release
   it. aa_dfa_unpack turns a policy blob into a counted aa_dfa whose tables are reached through the
   typed accessors below. The matchers take a state and return a state, so a match can be continued
   by passing one result as the next start. The final state then indexes the accept tables, whose
   entries carry the outcome. */
#define YYTH_MAGIC 0x1B5E783D
#define YYTH_FLAG_DIFF_ENCODE 0x1
#define YYTH_FLAG_OOB_TRANS 0x2
#define YYTH_FLAGS (YYTH_FLAG_DIFF_ENCODE | YYTH_FLAG_OOB_TRANS)

/* Table ids as the stream numbers them; slot n - 1 holds id n. */
#define YYTD_ID_ACCEPT 0
#define YYTD_ID_BASE 1
#define YYTD_ID_CHK 2
#define YYTD_ID_DEF 3
#define YYTD_ID_EC 4
#define YYTD_ID_META 5
#define YYTD_ID_ACCEPT2 6
#define YYTD_ID_NXT 7
#define YYTD_ID_TSIZE 8

#define YYTD_DATA8 1
#define YYTD_DATA16 2
#define YYTD_DATA32 4

/* Unpack flags: accept and accept2 width masks and full verification. */
#define ACCEPT1_FLAGS(x) ((x) & 0x3f)
#define ACCEPT2_FLAGS(x) (((x) >> 6) & 0x3f)
/* Both width masks share one flags word, accept in bits 0 to 5 and accept2 in bits 6 to 11.
   TO_ACCEPT2_FLAG(4) is 0x100, and ACCEPT2_FLAGS(0x100) gives 4 back. Neither macro masks its
   argument, so it must fit in six bits: TO_ACCEPT2_FLAG(0x40) would set DFA_FLAG_VERIFY_STATES. */
#define TO_ACCEPT1_FLAG(x) (x)
#define TO_ACCEPT2_FLAG(x) ((x) << 6)
#define DFA_FLAG_VERIFY_STATES 0x1000

/* Bits of a base entry. */
#define MATCH_FLAG_DIFF_ENCODE 0x80000000u
#define MARK_DIFF_ENCODE 0x40000000u
#define MATCH_FLAG_OOB_TRANSITION 0x20000000u
#define MARK_DIFF_ENCODE_VERIFIED 0x10000000u
#define MATCH_FLAGS_MASK 0xff000000u
#define MATCH_FLAGS_VALID (MATCH_FLAG_DIFF_ENCODE | MATCH_FLAG_OOB_TRANSITION)
/* Works out to 0xff000000 & ~0xa0000000 = 0x5f000000. That includes both MARK bits, so an entry
   that already carries a mark also tests as invalid. */
#define MATCH_FLAGS_INVALID (MATCH_FLAGS_MASK & ~MATCH_FLAGS_VALID)

#define DFA_NOMATCH 0
#define DFA_START 1

typedef unsigned int aa_state_t;

struct table_header {
	u16 td_id;
	u16 td_flags;
	u32 td_hilen;
	u32 td_lolen;
	/* The fields before it end at byte 12, and the alignment moves the data to offset 16, which
	   suits the u32 accessors. */
	alignas(8) char td_data[];
};

struct aa_dfa {
	struct kref count;
	u16 flags;
	u32 max_oob;
	/* Only the YYTD_ID_EC slot is tested for null by its accessor. The other accessors dereference
	   their slot directly, so those tables must be present before they are called. */
	struct table_header *tables[YYTD_ID_TSIZE];
};

#define MATCH_HISTORY_SIZE 32
struct match_workbuf {
	unsigned int count;
	unsigned int pos;
	unsigned int len;
	unsigned int size;
	aa_state_t history[MATCH_HISTORY_SIZE];
};

static inline u32 *ACCEPT_TABLE(struct aa_dfa *dfa)
{
	return reinterpret_cast<u32 *>(dfa->tables[YYTD_ID_ACCEPT]->td_data);
}
static inline u32 *ACCEPT_TABLE2(struct aa_dfa *dfa)
{
	return reinterpret_cast<u32 *>(dfa->tables[YYTD_ID_ACCEPT2]->td_data);
}
static inline u32 *BASE_TABLE(struct aa_dfa *dfa)
{
	return reinterpret_cast<u32 *>(dfa->tables[YYTD_ID_BASE]->td_data);
}
static inline u16 *DEFAULT_TABLE(struct aa_dfa *dfa)
{
	return reinterpret_cast<u16 *>(dfa->tables[YYTD_ID_DEF]->td_data);
}
static inline u16 *NEXT_TABLE(struct aa_dfa *dfa)
{
	return reinterpret_cast<u16 *>(dfa->tables[YYTD_ID_NXT]->td_data);
}
static inline u16 *CHECK_TABLE(struct aa_dfa *dfa)
{
	return reinterpret_cast<u16 *>(dfa->tables[YYTD_ID_CHK]->td_data);
}
/* Null means the automaton has no equivalence table, so callers must test the result before
   indexing it. */
static inline u8 *EQUIV_TABLE(struct aa_dfa *dfa)
{
	return dfa->tables[YYTD_ID_EC] ? reinterpret_cast<u8 *>(dfa->tables[YYTD_ID_EC]->td_data) : nullptr;
}
/* The base table has one entry per state, so valid state numbers run from 0 to this count minus
   one. */
static inline u32 aa_dfa_state_count(struct aa_dfa *dfa)
{
	return dfa->tables[YYTD_ID_BASE]->td_lolen;
}

extern "C" {
struct aa_dfa *aa_dfa_unpack(void *blob, size_t size, int flags);
void aa_dfa_free_kref(struct kref *kref);
aa_state_t aa_dfa_match(struct aa_dfa *dfa, aa_state_t start, const char *str);
aa_state_t aa_dfa_match_len(struct aa_dfa *dfa, aa_state_t start, const char *str, int len);
aa_state_t aa_dfa_next(struct aa_dfa *dfa, aa_state_t state, const char c);
aa_state_t aa_dfa_outofband_transition(struct aa_dfa *dfa, aa_state_t state);
aa_state_t aa_dfa_match_until(struct aa_dfa *dfa, aa_state_t start, const char *str, const char **retpos);
aa_state_t aa_dfa_matchn_until(struct aa_dfa *dfa, aa_state_t start, const char *str, int n,
			       const char **retpos);
aa_state_t aa_dfa_leftmatch(struct aa_dfa *dfa, aa_state_t start, const char *str, unsigned int *count);

/* The two automata built into the module, unpacked at start-up. */
struct aa_dfa *aa_dfa_null(void);
struct aa_dfa *aa_dfa_stacksplit(void);
int aa_setup_dfa_engine(void);
void aa_teardown_dfa_engine(void);
}

/* Passes null through and returns its argument, so a reference can be taken within an assignment. */
static inline struct aa_dfa *aa_get_dfa(struct aa_dfa *dfa)
{
	if (dfa)
		kref_get(&dfa->count);
	return dfa;
}

/* Dropping the last reference runs aa_dfa_free_kref, so the caller must not use the pointer
   afterwards. */
static inline void aa_put_dfa(struct aa_dfa *dfa)
{
	if (dfa)
		kref_put(&dfa->count, aa_dfa_free_kref);
}
