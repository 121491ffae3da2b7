/* Static keys: booleans tested on hot paths without a load or a
 * conditional branch. Every test site is a 2- or 5-byte instruction, a NOP
 * or a jump to the out-of-line branch; switching a key rewrites all its
 * sites, in the image and in every loaded module (which may sleep). The
 * build records each site in the jump table (__jump_table). */
#pragma once

#include <korvu/atomic.h>
#include <korvu/compiler.h>
#include <korvu/types.h>

struct module;
struct static_key_mod;
struct delayed_work;
struct work_struct;

/* One test site. code and target count from their own fields; key from
 * its field, with the branch flag in bit 0 and the init flag in bit 1. */
struct jump_entry {
	s32 code;
	s32 target;
	long key;
};
static_assert(sizeof(struct jump_entry) == 16);

/* enabled: 0 off, n >= 1 on with n users, -1 while the first enable
 * rewrites the sites. The word below is, by its low two bits, the key's
 * declared default (bit 0) and whether it points to a list of per-module
 * records (bit 1) instead of the key's first entry. */
struct static_key {
	atomic_t enabled;
	union {
		unsigned long type;
		struct jump_entry *entries;
		struct static_key_mod *next;
	};
};

struct static_key_true {
	struct static_key key;
};

struct static_key_false {
	struct static_key key;
};

#define JUMP_TYPE_FALSE 0UL
#define JUMP_TYPE_TRUE 1UL
#define JUMP_TYPE_LINKED 2UL
#define JUMP_TYPE_MASK 3UL

#define STATIC_KEY_INIT_TRUE { .enabled = ATOMIC_INIT(1), .type = JUMP_TYPE_TRUE }
#define STATIC_KEY_INIT_FALSE { .enabled = ATOMIC_INIT(0), .type = JUMP_TYPE_FALSE }
#define STATIC_KEY_INIT STATIC_KEY_INIT_FALSE
#define STATIC_KEY_TRUE_INIT (struct static_key_true){ .key = STATIC_KEY_INIT_TRUE }
#define STATIC_KEY_FALSE_INIT (struct static_key_false){ .key = STATIC_KEY_INIT_FALSE }

#define DEFINE_STATIC_KEY_TRUE(name) struct static_key_true name = STATIC_KEY_TRUE_INIT
#define DEFINE_STATIC_KEY_FALSE(name) struct static_key_false name = STATIC_KEY_FALSE_INIT
#define DECLARE_STATIC_KEY_TRUE(name) extern struct static_key_true name
#define DECLARE_STATIC_KEY_FALSE(name) extern struct static_key_false name

enum jump_label_type {
	JUMP_LABEL_NOP = 0,
	JUMP_LABEL_JMP,
};

#include <arch/jump_label.h>

/* A key whose last user is dropped only after a delay. */
struct static_key_deferred {
	struct static_key key;
	unsigned long timeout;
	struct delayed_work *work;
};

extern "C" {
extern bool static_key_initialized;
extern struct jump_entry __start___jump_table[], __stop___jump_table[];

void jump_label_init(void);
void jump_label_init_ro(void);
void jump_label_lock(void);
void jump_label_unlock(void);

bool static_key_slow_inc(struct static_key *key);
bool static_key_slow_inc_cpuslocked(struct static_key *key);
bool static_key_fast_inc_not_disabled(struct static_key *key);
void static_key_slow_dec(struct static_key *key);
void static_key_slow_dec_cpuslocked(struct static_key *key);
void static_key_enable(struct static_key *key);
void static_key_disable(struct static_key *key);
void static_key_enable_cpuslocked(struct static_key *key);
void static_key_disable_cpuslocked(struct static_key *key);
int static_key_count(struct static_key *key);

void jump_label_rate_limit(struct static_key_deferred *key, unsigned long rl);
void __static_key_slow_dec_deferred(struct static_key *key, struct delayed_work *work, unsigned long timeout);
void __static_key_deferred_flush(void *key, struct delayed_work *work);
void jump_label_update_timeout(struct work_struct *work);

/* 1 when a test site overlaps [start, end]. */
int jump_label_text_reserved(void *start, void *end);

/* The x86 site writer. */
void arch_jump_label_transform(struct jump_entry *entry, enum jump_label_type type);
bool arch_jump_label_transform_queue(struct jump_entry *entry, enum jump_label_type type);
void arch_jump_label_transform_apply(void);
int arch_jump_entry_size(struct jump_entry *entry);
}

static inline unsigned long jump_entry_code(const struct jump_entry *entry)
{
	return (unsigned long)&entry->code + entry->code;
}

static inline unsigned long jump_entry_target(const struct jump_entry *entry)
{
	return (unsigned long)&entry->target + entry->target;
}

static inline struct static_key *jump_entry_key(const struct jump_entry *entry)
{
	long offset = entry->key & ~3L;

	return (struct static_key *)((unsigned long)&entry->key + offset);
}

static inline bool jump_entry_is_branch(const struct jump_entry *entry) { return (unsigned long)entry->key & 1UL; }

static inline bool jump_entry_is_init(const struct jump_entry *entry) { return (unsigned long)entry->key & 2UL; }

static inline void jump_entry_set_init(struct jump_entry *entry, bool set)
{
	if (set)
		entry->key |= 2;
	else
		entry->key &= ~2L;
}

#define static_key_enabled(x) (static_key_count(&(x)->key) > 0)

/*
 * Whether the branch is taken. "likely" lays the taken side out inline;
 * the site is a NOP while the key holds its declared default and a jump
 * otherwise, so the inline side always runs without a branch.
 */
template <typename T> struct static_key_default {
	static constexpr bool value = false;
};
template <> struct static_key_default<struct static_key_true> {
	static constexpr bool value = true;
};
template <> struct static_key_default<const struct static_key_true> {
	static constexpr bool value = true;
};

#define static_branch_likely(x)                                                              \
	likely(static_key_default<__typeof__(*(x))>::value ? !arch_static_branch(&(x)->key, true) \
							     : !arch_static_branch_jump(&(x)->key, true))
#define static_branch_unlikely(x)                                                              \
	unlikely(static_key_default<__typeof__(*(x))>::value ? arch_static_branch_jump(&(x)->key, false) \
							       : arch_static_branch(&(x)->key, false))

#define static_branch_enable(x) static_key_enable(&(x)->key)
#define static_branch_disable(x) static_key_disable(&(x)->key)
#define static_branch_enable_cpuslocked(x) static_key_enable_cpuslocked(&(x)->key)
#define static_branch_disable_cpuslocked(x) static_key_disable_cpuslocked(&(x)->key)
#define static_branch_inc(x) static_key_slow_inc(&(x)->key)
#define static_branch_dec(x) static_key_slow_dec(&(x)->key)
#define static_branch_inc_cpuslocked(x) static_key_slow_inc_cpuslocked(&(x)->key)
#define static_branch_dec_cpuslocked(x) static_key_slow_dec_cpuslocked(&(x)->key)
