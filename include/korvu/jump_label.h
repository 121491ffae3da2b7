/* Static keys: branches that are switched at run time and cost nothing to
 * test.
 *
 * Until patched static keys: a key is a count that the branch reads; the
 * interface is the lasting one, and switching a key may sleep once it
 * patches code. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/compiler.h>

struct static_key {
	atomic_t enabled;
};

struct static_key_true {
	struct static_key key;
};

struct static_key_false {
	struct static_key key;
};

#define STATIC_KEY_INIT_TRUE { .enabled = ATOMIC_INIT(1) }
#define STATIC_KEY_INIT_FALSE { .enabled = ATOMIC_INIT(0) }
#define STATIC_KEY_TRUE_INIT (struct static_key_true){ .key = STATIC_KEY_INIT_TRUE }
#define STATIC_KEY_FALSE_INIT (struct static_key_false){ .key = STATIC_KEY_INIT_FALSE }

#define DEFINE_STATIC_KEY_TRUE(name) struct static_key_true name = STATIC_KEY_TRUE_INIT
#define DEFINE_STATIC_KEY_FALSE(name) struct static_key_false name = STATIC_KEY_FALSE_INIT

extern "C" {
void static_key_enable(struct static_key *key);
void static_key_disable(struct static_key *key);
/* Counted users: the branch is taken while any user is counted in. */
void static_key_slow_inc(struct static_key *key);
void static_key_slow_dec(struct static_key *key);

static inline int static_key_count(struct static_key *key) { return atomic_read(&key->enabled); }
}

#define static_key_enabled(x) (static_key_count(&(x)->key) > 0)

/* Whether the branch is taken; the name says how it is laid out. */
/* Branches on a key read plainly, so that the test folds into one compare
 * with memory: keys change rarely, through out-of-line calls. */
#define static_branch_likely(x) likely((x)->key.enabled.counter > 0)
#define static_branch_unlikely(x) unlikely((x)->key.enabled.counter > 0)

#define static_branch_enable(x) static_key_enable(&(x)->key)
#define static_branch_disable(x) static_key_disable(&(x)->key)
#define static_branch_inc(x) static_key_slow_inc(&(x)->key)
#define static_branch_dec(x) static_key_slow_dec(&(x)->key)
