/* Waiting for a bit of a word to clear, or for a variable to change,
 * through a shared table of hashed wait queues. */
#pragma once

#include <korvu/wait.h>

/* Lets a task sleep on a single bit or on the address of a variable without a wait queue of its
   own. The inline helpers try the bit first and go out of line only if they have to wait; the
   variable form looks up a queue by address and runs the common loop of wait.h on it. Since
   unrelated words can share a hashed queue, each waiter carries a key naming what it waits for.
   Waiter and waker must use the same address, and for bits the same bit number. */
struct wait_bit_key {
	void *flags;
	int bit_nr;
	unsigned long timeout;
};

/* The key sits beside the embedded queue entry, so a wake function handed only wq_entry can get
   back to it with container_of. */
struct wait_bit_queue_entry {
	struct wait_bit_key key;
	struct wait_queue_entry wq_entry;
};

/* This is a function type, not a pointer to one, hence the * wherever it is used as a parameter. */
typedef int wait_bit_action_f(struct wait_bit_key *key, int mode);

extern "C" {
void wait_bit_init(void);
struct wait_queue_head *bit_waitqueue(void *word, int bit);
struct wait_queue_head *__var_waitqueue(void *p);
int wake_bit_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
int var_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
void init_wait_var_entry(struct wait_bit_queue_entry *wbq_entry, void *var, int flags);
void __wake_up_bit(struct wait_queue_head *wq_head, void *word, int bit);
void wake_up_bit(void *word, int bit);
void wake_up_var(void *var);
int __wait_on_bit(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
		  wait_bit_action_f *action, unsigned int mode);
int __wait_on_bit_lock(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
		       wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned int mode,
				    unsigned long timeout);
int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned int mode);
int bit_wait(struct wait_bit_key *key, int mode);
int bit_wait_io(struct wait_bit_key *key, int mode);
int bit_wait_timeout(struct wait_bit_key *key, int mode);
int bit_wait_io_timeout(struct wait_bit_key *key, int mode);
}

#define __WAIT_BIT_KEY_INITIALIZER(word, bit) { .flags = word, .bit_nr = bit, .timeout = 0 }

/* Returns 0 at once if the bit is clear. It does not claim the bit, so another task may set it
   again before the caller goes on; use wait_on_bit_lock for ownership. */
static inline int wait_on_bit(unsigned long *word, int bit, unsigned mode)
{
	might_sleep();
	if (!test_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}

static inline int wait_on_bit_lock(unsigned long *word, int bit, unsigned mode)
{
	might_sleep();
	/* test_and_set_bit returns the old value: 0 means the bit was clear and now belongs to the
	   caller, 1 means someone else holds it and the word is unchanged. */
	if (!test_and_set_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}

/* var is an address, used to find the queue and to fill the key. The queue is looked up once, and
   the entry is on the stack of the waiting task. */
#define ___wait_var_event(var, condition, state, exclusive, ret, cmd)                         \
	({                                                                                    \
		struct wait_queue_head *__wq_head = __var_waitqueue(var);                     \
		struct wait_bit_queue_entry __wbq_entry;                                      \
		init_wait_var_entry(&__wbq_entry, var, exclusive ? WQ_FLAG_EXCLUSIVE : 0);    \
		___wait_event_on(__wq_head, &__wbq_entry.wq_entry, condition, state, ret, cmd); \
	})

/* Ignores signals and returns nothing. Whoever makes the condition true must then call wake_up_var
   with the same address. */
#define wait_var_event(var, condition)                                                                  \
	do {                                                                                            \
		might_sleep();                                                                          \
		if (condition)                                                                          \
			break;                                                                          \
		(void)___wait_var_event(var, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule());        \
	} while (0)
