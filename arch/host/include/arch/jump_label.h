/* The host build has no code patching: a test site reads the key, and the
 * branch is taken exactly when the key is on. Included by
 * <korvu/jump_label.h> only. */
#pragma once

static __always_inline bool arch_static_branch(struct static_key *key, bool branch)
{
	return (__atomic_load_n(&key->enabled.counter, __ATOMIC_RELAXED) > 0) != branch;
}

static __always_inline bool arch_static_branch_jump(struct static_key *key, bool branch)
{
	return arch_static_branch(key, branch);
}
