// The key garbage collector: one work item that frees keys whose last
// reference is gone, removes links to keys that expired (after a grace
// delay), were invalidated or lost their domain, and, while a key type is
// unregistered, kills the type's keys in three passes (mark them dead,
// unlink them, destroy the payloads of those still referenced).
//
// Only the collector removes keys from the serial tree, so the walk may
// drop key_serial_lock between keys and go on from the node it kept.
#include <korvu/bitops.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/jiffies.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/timer.h>
#include <korvu/wait_bit.h>

#include "internal.h"

extern "C" {

int key_gc_delay = 5 * 60;

DECLARE_WORK(key_gc_work, key_garbage_collector);

static DEFINE_TIMER(key_gc_timer, key_gc_timer_func);

static time64_t key_gc_next_run = KEY_TIME_NEVER;
struct key_type *key_gc_dead_keytype;

/* Bits of key_gc_flags. */
#define KEY_GC_REAP_EXPIRED 0
#define KEY_GC_REAP_KEYTYPE 1
#define KEY_GC_REAPING_KEYTYPE 2
static unsigned long key_gc_flags;

/* The collector's state between passes. */
#define KEY_GC_REAP_AGAIN 0x01
#define KEY_GC_REAPING_LINKS 0x02
#define KEY_GC_REAPING_DEAD_1 0x10
#define KEY_GC_REAPING_DEAD_2 0x20
#define KEY_GC_REAPING_DEAD_3 0x40
#define KEY_GC_FOUND_DEAD_KEY 0x80
static u8 gc_state;

void key_schedule_gc(time64_t gc_at)
{
	time64_t now = ktime_get_real_seconds();

	if (gc_at <= now || test_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags)) {
		schedule_work(&key_gc_work);
	} else if (gc_at < key_gc_next_run) {
		key_gc_next_run = gc_at;
		mod_timer(&key_gc_timer, jiffies + (unsigned long)(gc_at - now) * HZ);
	}
}

void key_set_expiry(struct key *key, time64_t expiry)
{
	key->expiry = expiry;
	if (expiry != KEY_TIME_NEVER) {
		if (!(key->type->flags & KEY_TYPE_INSTANT_REAP))
			expiry += key_gc_delay;
		key_schedule_gc(expiry);
	}
}

void key_schedule_gc_links(void)
{
	set_bit(KEY_GC_REAP_EXPIRED, &key_gc_flags);
	schedule_work(&key_gc_work);
}

void key_gc_timer_func(struct timer_list *)
{
	key_gc_next_run = KEY_TIME_NEVER;
	key_schedule_gc_links();
}

void key_gc_keytype(struct key_type *ktype)
{
	key_gc_dead_keytype = ktype;
	set_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
	smp_mb();
	set_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags);
	schedule_work(&key_gc_work);
	wait_on_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE, TASK_UNINTERRUPTIBLE);
	key_gc_dead_keytype = nullptr;
}

/* Frees the keys of the graveyard; a grace period has passed since they
 * left the serial tree. */
static void key_gc_unused_keys(struct list_head *keys)
{
	while (!list_empty(keys)) {
		struct key *key = list_entry(keys->next, struct key, graveyard_link);
		short state = key->state;

		list_del(&key->graveyard_link);
		if (state == KEY_IS_POSITIVE && key->type->destroy)
			key->type->destroy(key);
		security_key_free(key);
		atomic_dec(&key->user->nkeys);
		if (state != KEY_IS_UNINSTANTIATED)
			atomic_dec(&key->user->nikeys);
		key_user_put(key->user);
		key_put_tag(key->domain_tag);
		kfree(key->description);
		memset(key, 0, sizeof(*key));
		/* The clearing must happen although the memory is freed next. */
		asm volatile("" : : "r"(key) : "memory");
		key_jar_free(key);
	}
}

/* Kills a referenced key of the dying type: its payload goes and it
 * becomes a ".dead" key. */
static void key_gc_destroy_dead(struct key *key)
{
	Guard<struct rw_semaphore, Write> g(&key->sem);
	struct key_type *type = key->type;

	key->type = &key_type_dead;
	if (type->destroy)
		type->destroy(key);
	memset(&key->payload, 0xbd, sizeof(key->payload));
}

void key_garbage_collector(struct work_struct *work)
{
	static LIST_HEAD(graveyard);
	struct rb_node *cursor;
	struct key *key;
	time64_t new_timer, limit, expiry;

	limit = ktime_get_real_seconds();
	new_timer = KEY_TIME_NEVER;

	gc_state <<= 1;
	gc_state &= KEY_GC_REAPING_DEAD_2 | KEY_GC_REAPING_DEAD_3;
	if (test_and_clear_bit(KEY_GC_REAP_EXPIRED, &key_gc_flags))
		gc_state |= KEY_GC_REAPING_LINKS;
	if (test_and_clear_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags))
		gc_state |= KEY_GC_REAPING_DEAD_1;

	spin_lock(&key_serial_lock);
	cursor = rb_first(&key_serial_tree);

continue_scanning:
	while (cursor) {
		key = rb_entry(cursor, struct key, serial_node);
		cursor = rb_next(cursor);

		if (test_bit(KEY_FLAG_FINAL_PUT, &key->flags)) {
			/* Pairs with the barrier in key_put. */
			smp_mb();
			goto found_unreferenced_key;
		}

		if (unlikely(gc_state & KEY_GC_REAPING_DEAD_1)) {
			if (key->type == key_gc_dead_keytype) {
				gc_state |= KEY_GC_FOUND_DEAD_KEY;
				set_bit(KEY_FLAG_DEAD, &key->flags);
				key->perm = 0;
				goto skip_dead_key;
			} else if (key->type == &key_type_keyring && key->restrict_link) {
				goto found_restricted_keyring;
			}
		}

		expiry = key->expiry;
		if (expiry != KEY_TIME_NEVER) {
			if (!(key->type->flags & KEY_TYPE_INSTANT_REAP))
				expiry += key_gc_delay;
			if (expiry > limit && expiry < new_timer)
				new_timer = key->expiry;
		}

		if (unlikely(gc_state & KEY_GC_REAPING_DEAD_2))
			if (key->type == key_gc_dead_keytype)
				gc_state |= KEY_GC_FOUND_DEAD_KEY;

		if ((gc_state & KEY_GC_REAPING_LINKS) || unlikely(gc_state & KEY_GC_REAPING_DEAD_2)) {
			if (key->type == &key_type_keyring)
				goto found_keyring;
		}

		if (unlikely(gc_state & KEY_GC_REAPING_DEAD_3))
			if (key->type == key_gc_dead_keytype)
				goto destroy_dead_key;

	skip_dead_key:
		if (spin_is_contended(&key_serial_lock) || need_resched())
			goto contended;
	}

contended:
	spin_unlock(&key_serial_lock);

maybe_resched:
	if (cursor) {
		cond_resched();
		spin_lock(&key_serial_lock);
		goto continue_scanning;
	}

	if (new_timer != KEY_TIME_NEVER)
		key_schedule_gc(new_timer + key_gc_delay);

	if (unlikely(gc_state & KEY_GC_REAPING_DEAD_2) || !list_empty(&graveyard))
		/* Searches may still see these keys or their payloads. */
		synchronize_rcu();

	if (!list_empty(&graveyard))
		key_gc_unused_keys(&graveyard);

	if (unlikely(gc_state & (KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2))) {
		if (!(gc_state & KEY_GC_FOUND_DEAD_KEY)) {
			/* No key of the type is left: skip to the end. */
			gc_state &= ~(KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2);
			gc_state |= KEY_GC_REAPING_DEAD_3;
		} else {
			gc_state |= KEY_GC_REAP_AGAIN;
		}
	}

	if (unlikely(gc_state & KEY_GC_REAPING_DEAD_3)) {
		smp_mb();
		clear_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
		smp_mb();
		wake_up_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE);
	}

	if (gc_state & KEY_GC_REAP_AGAIN)
		schedule_work(&key_gc_work);
	return;

found_unreferenced_key:
	rb_erase(&key->serial_node, &key_serial_tree);
	spin_unlock(&key_serial_lock);
	list_add_tail(&key->graveyard_link, &graveyard);
	gc_state |= KEY_GC_REAP_AGAIN;
	goto maybe_resched;

found_restricted_keyring:
	spin_unlock(&key_serial_lock);
	keyring_restriction_gc(key, key_gc_dead_keytype);
	goto maybe_resched;

found_keyring:
	spin_unlock(&key_serial_lock);
	keyring_gc(key, limit);
	goto maybe_resched;

destroy_dead_key:
	spin_unlock(&key_serial_lock);
	key_gc_destroy_dead(key);
	goto maybe_resched;
}

} // extern "C"
