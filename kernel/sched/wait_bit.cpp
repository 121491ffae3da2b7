// Wait-bit queues: one global table of hashed wait queues shared by every
// word and variable waited on; the key in each entry lets a waker wake
// only the waiters of its own word and bit.
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/wait_bit.h>

// Makes a task sleep until a bit clears or a variable is signalled, without needing a wait queue
// inside the object. Waiter and waker find the same bucket by hashing the same address and bit,
// and the wake functions turn away entries that merely share the bucket. The wait loops retest the
// bit around a supplied action, which does the actual sleeping and can end the wait with an error.
// The table must be initialised by wait_bit_init before its first use.
#define WAIT_TABLE_BITS 8
#define WAIT_TABLE_SIZE (1 << WAIT_TABLE_BITS)
#define GOLDEN_RATIO_64 0x61C8864680B583EBULL

static struct wait_queue_head bit_wait_table[WAIT_TABLE_SIZE];

// The product wraps at 64 bits and the shift by 56 keeps its top 8, so the index is 0 to 255 and
// fits the table.
static inline unsigned int hash_64_8(u64 val) { return (unsigned int)((val * GOLDEN_RATIO_64) >> (64 - WAIT_TABLE_BITS)); }

extern "C" {

void __init wait_bit_init(void)
{
	for (int i = 0; i < WAIT_TABLE_SIZE; i++)
		init_waitqueue_head(bit_wait_table + i);
}

struct wait_queue_head *bit_waitqueue(void *word, int bit)
{
	// The shift leaves six low bits for bit numbers 0 to 63: word 0x1000 with bit 3 gives 0x40003.
	u64 val = ((u64)(unsigned long)word << 6) | (u64)(s64)bit;

	return &bit_wait_table[hash_64_8(val)];
}

struct wait_queue_head *__var_waitqueue(void *p) { return &bit_wait_table[hash_64_8((u64)(unsigned long)p)]; }

int wake_bit_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *arg)
{
	struct wait_bit_key *key = (struct wait_bit_key *)arg;
	struct wait_bit_queue_entry *wait_bit = container_of(wq_entry, struct wait_bit_queue_entry, wq_entry);

	// A refusal returns 0, which leaves the walker's quota untouched so it goes on to the right
	// waiter. A bit that is set again is refused too, as the woken task would only have to sleep
	// once more.
	if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
	    test_bit(key->bit_nr, (unsigned long *)key->flags))
		return 0;
	return autoremove_wake_function(wq_entry, mode, sync, key);
}

int var_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *arg)
{
	struct wait_bit_key *key = (struct wait_bit_key *)arg;
	struct wait_bit_queue_entry *wbq_entry = container_of(wq_entry, struct wait_bit_queue_entry, wq_entry);

	// There is no bit to test for a variable; the woken task has to check its own condition.
	if (wbq_entry->key.flags != key->flags || wbq_entry->key.bit_nr != key->bit_nr)
		return 0;
	return autoremove_wake_function(wq_entry, mode, sync, key);
}

void init_wait_var_entry(struct wait_bit_queue_entry *wbq_entry, void *var, int flags)
{
	*wbq_entry = {};
	wbq_entry->key.flags = var;
	// Matches the -1 that wake_up_var passes, and keeps these entries apart from waits on a real
	// bit at the same address.
	wbq_entry->key.bit_nr = -1;
	wbq_entry->wq_entry.flags = flags;
	wbq_entry->wq_entry.private_ = current;
	wbq_entry->wq_entry.func = var_wake_function;
	INIT_LIST_HEAD(&wbq_entry->wq_entry.entry);
}

static void init_wait_bit_entry(struct wait_bit_queue_entry *wbq, void *word, int bit, unsigned long timeout)
{
	wbq->key.flags = word;
	wbq->key.bit_nr = bit;
	// An absolute time in jiffies, read by the two timeout actions; waits without a timeout store
	// 0.
	wbq->key.timeout = timeout;
	wbq->wq_entry.flags = 0;
	wbq->wq_entry.private_ = current;
	wbq->wq_entry.func = wake_bit_function;
	INIT_LIST_HEAD(&wbq->wq_entry.entry);
}

/* The caller orders its change of the bit before this lock-free test with
 * a full barrier. */
void __wake_up_bit(struct wait_queue_head *wq_head, void *word, int bit)
{
	struct wait_bit_key key = __WAIT_BIT_KEY_INITIALIZER(word, bit);

	// The quota of one limits exclusive lockers only; shared waiters met before it is spent are
	// woken as well.
	if (waitqueue_active(wq_head))
		__wake_up(wq_head, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

void wake_up_var(void *var) { __wake_up_bit(__var_waitqueue(var), var, -1); }

int __wait_on_bit(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
		  wait_bit_action_f *action, unsigned mode)
{
	int ret = 0;

	do {
		prepare_to_wait(wq_head, &wbq_entry->wq_entry, mode);
		// Tested after queueing, so a bit cleared just before is seen here and the action is
		// skipped.
		if (test_bit(wbq_entry->key.bit_nr, (unsigned long *)wbq_entry->key.flags))
			ret = (*action)(&wbq_entry->key, mode);
	} while (test_bit(wbq_entry->key.bit_nr, (unsigned long *)wbq_entry->key.flags) && !ret);
	finish_wait(wq_head, &wbq_entry->wq_entry);
	// An error from the action is returned even if the bit has cleared meanwhile, unlike in
	// __wait_on_bit_lock.
	return ret;
}

int __wait_on_bit_lock(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
		       wait_bit_action_f *action, unsigned mode)
{
	int ret = 0;

	for (;;) {
		prepare_to_wait_exclusive(wq_head, &wbq_entry->wq_entry, mode);
		if (test_bit(wbq_entry->key.bit_nr, (unsigned long *)wbq_entry->key.flags)) {
			ret = action(&wbq_entry->key, mode);
			/* A failed action ends the wait; the bit may still be
			 * won below. */
			if (ret)
				finish_wait(wq_head, &wbq_entry->wq_entry);
		}
		// Being woken reserves nothing: another task may take the bit first, and then the loop
		// queues again. After an error this last try matters because the task may already have
		// absorbed the one exclusive wake-up.
		if (!test_and_set_bit(wbq_entry->key.bit_nr, (unsigned long *)wbq_entry->key.flags)) {
			if (!ret)
				finish_wait(wq_head, &wbq_entry->wq_entry);
			return 0;
		} else if (ret) {
			return ret;
		}
	}
}

int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned mode)
{
	struct wait_bit_queue_entry wq_entry;

	init_wait_bit_entry(&wq_entry, word, bit, 0);
	return __wait_on_bit(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned mode,
				    unsigned long timeout)
{
	struct wait_bit_queue_entry wq_entry;

	// Fixed once, so repeated wake-ups do not extend the wait: starting at 1000 with 250 gives
	// 1250, and a pass at 1100 sleeps at most 150 more.
	init_wait_bit_entry(&wq_entry, word, bit, jiffies + timeout);
	return __wait_on_bit(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned mode)
{
	struct wait_bit_queue_entry wq_entry;

	init_wait_bit_entry(&wq_entry, word, bit, 0);
	return __wait_on_bit_lock(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

// The mode decides which signals count, so an uninterruptible wait gets 0 here.
static int bit_wait_result(int mode) { return signal_pending_state(mode, current) ? -EINTR : 0; }

int bit_wait(struct wait_bit_key *word, int mode)
{
	schedule();
	return bit_wait_result(mode);
}

int bit_wait_io(struct wait_bit_key *word, int mode)
{
	io_schedule();
	return bit_wait_result(mode);
}

int bit_wait_timeout(struct wait_bit_key *word, int mode)
{
	unsigned long now = jiffies;

	// Compares correctly across a jiffies wrap. It also keeps the subtraction below above zero;
	// past the deadline it would wrap to a huge timeout.
	if (time_after_eq(now, word->timeout))
		return -EAGAIN;
	schedule_timeout(word->timeout - now);
	return bit_wait_result(mode);
}

int bit_wait_io_timeout(struct wait_bit_key *word, int mode)
{
	unsigned long now = jiffies;

	if (time_after_eq(now, word->timeout))
		return -EAGAIN;
	io_schedule_timeout(word->timeout - now);
	return bit_wait_result(mode);
}

} // extern "C"
