/* Run-once sections: a block that runs exactly once per boot however many
 * processors reach it, and afterwards costs nothing.
 *
 *   DO_ONCE(func, args...)            runs func(args...) once; true where it ran
 *   DO_ONCE_SLEEPABLE(func, args...)  the same for a func that may sleep
 *
 * Each call site has a done flag and a static key, initially on. While the
 * key is on the site calls the start function, which serialises every
 * section of the system on one lock; once the block has run the key is
 * switched off and later passes skip the section without a look at the
 * flag. Blocks run with interrupts off (or under one mutex) and must be
 * short. */
#pragma once

#include <korvu/jump_label.h>
#include <korvu/module.h>
#include <korvu/types.h>

struct work_struct;

extern "C" {
bool __do_once_start(bool *done, unsigned long *flags);
void __do_once_done(bool *done, struct static_key_true *once_key, unsigned long *flags,
		    struct module *mod);
bool __do_once_sleepable_start(bool *done);
void __do_once_sleepable_done(bool *done, struct static_key_true *once_key, struct module *mod);
void once_disable_jump(struct static_key_true *key, struct module *mod);
void once_deferred(struct work_struct *w);
}

#define DO_ONCE(func, ...)                                                               \
	({                                                                               \
		bool ___ret = false;                                                     \
		static bool ___done = false;                                             \
		static DEFINE_STATIC_KEY_TRUE(___once_key);                              \
		if (static_branch_unlikely(&___once_key)) {                              \
			unsigned long ___flags;                                          \
			___ret = __do_once_start(&___done, &___flags);                   \
			if (unlikely(___ret)) {                                          \
				func(__VA_ARGS__);                                       \
				__do_once_done(&___done, &___once_key, &___flags, THIS_MODULE); \
			}                                                                \
		}                                                                        \
		___ret;                                                                  \
	})

#define DO_ONCE_SLEEPABLE(func, ...)                                                     \
	({                                                                               \
		bool ___ret = false;                                                     \
		static bool ___done = false;                                             \
		static DEFINE_STATIC_KEY_TRUE(___once_key);                              \
		if (static_branch_unlikely(&___once_key)) {                              \
			___ret = __do_once_sleepable_start(&___done);                    \
			if (unlikely(___ret)) {                                          \
				func(__VA_ARGS__);                                       \
				__do_once_sleepable_done(&___done, &___once_key, THIS_MODULE); \
			}                                                                \
		}                                                                        \
		___ret;                                                                  \
	})
