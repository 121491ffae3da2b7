// Static keys and their jump-label sites.
//
// The jump tables are sorted by key, then by site, so the sites of one key
// are contiguous: a key points at its first entry, and a transition
// rewrites only that run. Once a module uses a key defined elsewhere the
// key's word points instead to a list of static_key_mod records, one per
// table (the owner's included) that holds sites of the key; when one
// record is left the list folds back into the key. A key in read-only-
// after-init data is sealed late in boot: its word keeps only its default
// and the linked bit, and no transition touches it again.
//
// jump_label_mutex serialises every transition and every table change;
// it nests inside the processor hot-plug read lock and outside text_mutex.
#include <arch/sections.h>
#include <korvu/bug.h>
#include <korvu/cpu.h>
#include <korvu/cpuhplock.h>
#include <korvu/extable.h>
#include <korvu/init.h>
#include <korvu/jump_label.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/notifier.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sort.h>
#include <korvu/workqueue.h>

extern "C" {

// Keeps the code sites of a static key in step with its user count, patching them as the key goes
// on or off. A count of 0 is off, a positive count is on, and -1 marks a first enable whose sites
// are still being rewritten. Moving between positive counts needs only an atomic operation;
// leaving or reaching zero takes the mutex and goes through jump_label_update, which finds the
// sites and queues them for the architecture code. jump_label_init must run before a key is used,
// and a module notifier adds and removes further tables under the same mutex.
static DEFINE_MUTEX(jump_label_mutex);
bool static_key_initialized;

// One table's share of a key: entries is its first site there, and mod is the module holding the
// table, null for the image. entries is null when the key's owner has no sites of it, so a walker
// has to check.
struct static_key_mod {
	struct static_key_mod *next;
	struct jump_entry *entries;
	struct module *mod;
};

void jump_label_lock(void) { mutex_lock(&jump_label_mutex); }

void jump_label_unlock(void) { mutex_unlock(&jump_label_mutex); }

// Only warns; the operation still goes on. As a macro it lets __func__ name the function that was
// called too early.
#define STATIC_KEY_CHECK_USE(key)                                                                 \
	WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()", \
	     __func__, (key))

static int jump_label_cmp(const void *a, const void *b)
{
	const struct jump_entry *jea = (const struct jump_entry *)a, *jeb = (const struct jump_entry *)b;
	unsigned long ka = (unsigned long)jump_entry_key(jea), kb = (unsigned long)jump_entry_key(jeb);

	// Compared rather than subtracted, because the difference of two addresses need not fit in an
	// int.
	if (ka != kb)
		return ka < kb ? -1 : 1;
	if (jump_entry_code(jea) != jump_entry_code(jeb))
		return jump_entry_code(jea) < jump_entry_code(jeb) ? -1 : 1;
	return 0;
}

/* Swapping moves the entries: their self-relative fields move with them. */
static void jump_label_swap(void *a, void *b, int size)
{
	struct jump_entry *jea = (struct jump_entry *)a, *jeb = (struct jump_entry *)b;
	// With a at 0x1000 and b at 0x1010, delta is -0x10. A code field of 0x500 at b means 0x1510;
	// moved to a it becomes 0x510, which still means 0x1510.
	long delta = (unsigned long)a - (unsigned long)b;
	struct jump_entry tmp = *jea;

	jea->code = (s32)(jeb->code - delta);
	jea->target = (s32)(jeb->target - delta);
	jea->key = jeb->key - delta;
	jeb->code = (s32)(tmp.code + delta);
	jeb->target = (s32)(tmp.target + delta);
	jeb->key = tmp.key + delta;
}

static void jump_label_sort_entries(struct jump_entry *start, struct jump_entry *stop)
{
	sort(start, (size_t)(stop - start), sizeof(*start), jump_label_cmp, jump_label_swap);
}

static bool static_key_linked(struct static_key *key) { return key->type & JUMP_TYPE_LINKED; }

// Sealing leaves the linked bit with no pointer above it, which tells a sealed key from one with a
// list. static_key_mod gives null for it, so jump_label_update finds nothing to walk.
static bool static_key_sealed(struct static_key *key)
{
	return (key->type & JUMP_TYPE_LINKED) && !(key->type & ~JUMP_TYPE_MASK);
}

static bool static_key_type(struct static_key *key) { return key->type & JUMP_TYPE_TRUE; }

static struct jump_entry *static_key_entries(struct static_key *key)
{
	WARN_ON_ONCE(key->type & JUMP_TYPE_LINKED);
	return (struct jump_entry *)(key->type & ~JUMP_TYPE_MASK);
}

static void static_key_set_entries(struct static_key *key, struct jump_entry *entries)
{
	unsigned long type;

	WARN_ON_ONCE((unsigned long)entries & JUMP_TYPE_MASK);
	// Pointer and flag bits share one word, so storing the pointer wipes the flags; they are saved
	// first and or-ed back. This works only while the pointer's own low bits are clear, hence the
	// warning above.
	type = key->type & JUMP_TYPE_MASK;
	key->entries = entries;
	key->type |= type;
}

static struct static_key_mod *static_key_mod(struct static_key *key)
{
	WARN_ON_ONCE(!static_key_linked(key));
	return (struct static_key_mod *)(key->type & ~JUMP_TYPE_MASK);
}

static void static_key_set_mod(struct static_key *key, struct static_key_mod *mod)
{
	unsigned long type;

	WARN_ON_ONCE((unsigned long)mod & JUMP_TYPE_MASK);
	type = key->type & JUMP_TYPE_MASK;
	key->next = mod;
	key->type |= type;
}

// The form a site needs now: 0 if the key's state equals the site's branch flag, 1 if they differ.
// A key that is on gives 1 at a site without the flag and 0 at a site with it.
static enum jump_label_type jump_label_type(struct jump_entry *entry)
{
	struct static_key *key = jump_entry_key(entry);
	bool enabled = static_key_count(key) > 0;

	return (enum jump_label_type)(enabled ^ jump_entry_is_branch(entry));
}

// The same choice made from the key's default bit instead of its count, giving the form the site
// had before patching.
static enum jump_label_type jump_label_init_type(struct jump_entry *entry)
{
	struct static_key *key = jump_entry_key(entry);

	return (enum jump_label_type)(static_key_type(key) ^ jump_entry_is_branch(entry));
}

static bool jump_label_can_update(struct jump_entry *entry, bool init)
{
	// Init text does not outlive boot or module loading, so its sites may be patched only while
	// that phase lasts.
	if (!init && jump_entry_is_init(entry))
		return false;
	if (!kernel_text_address(jump_entry_code(entry))) {
		WARN_ONCE(!jump_entry_is_init(entry), "can't patch jump_label at %pS", (void *)jump_entry_code(entry));
		return false;
	}
	return true;
}

static void __jump_label_update(struct static_key *key, struct jump_entry *entry, struct jump_entry *stop,
				bool init)
{
	// The run ends at the next key or at the end of the table, so stop must belong to the same
	// table as entry.
	for (; entry < stop && jump_entry_key(entry) == key; entry++) {
		if (!jump_label_can_update(entry, init))
			continue;
		// A refusal means the queue cannot take the site: the batch is applied to empty it and the
		// site is queued again. A second refusal would leave the site in its old form, so it is
		// fatal.
		if (!arch_jump_label_transform_queue(entry, jump_label_type(entry))) {
			arch_jump_label_transform_apply();
			BUG_ON(!arch_jump_label_transform_queue(entry, jump_label_type(entry)));
		}
	}
	arch_jump_label_transform_apply();
}

static void jump_label_update(struct static_key *key)
{
	struct jump_entry *stop = __stop___jump_table;
	bool init = system_state < SYSTEM_RUNNING;
	struct jump_entry *entry;
	struct module *mod;

	if (static_key_linked(key)) {
		for (struct static_key_mod *m = static_key_mod(key); m; m = m->next) {
			if (!m->entries)
				continue;
			if (m->mod) {
				stop = m->mod->jump_entries + m->mod->num_jump_entries;
				init = m->mod->state == MODULE_STATE_COMING;
			} else {
				// Both are set again for the image, since a module's record earlier in the list
				// may have changed them.
				stop = __stop___jump_table;
				init = system_state < SYSTEM_RUNNING;
			}
			__jump_label_update(key, m->entries, stop, init);
		}
		return;
	}

	// Disabled preemption keeps the module from being freed while it is looked up and its fields
	// are read.
	preempt_disable();
	mod = __module_address((unsigned long)key);
	if (mod) {
		stop = mod->jump_entries + mod->num_jump_entries;
		init = mod->state == MODULE_STATE_COMING;
	}
	preempt_enable();
	// Null when the key has no sites; then only the count changes.
	entry = static_key_entries(key);
	if (entry)
		__jump_label_update(key, entry, stop, init);
}

int static_key_count(struct static_key *key)
{
	int n = atomic_read(&key->enabled);

	// An enable in progress (-1) reads as 1. jump_label_type relies on this to pick the enabled
	// form while the sites are being rewritten.
	return n >= 0 ? n : 1;
}

bool static_key_fast_inc_not_disabled(struct static_key *key)
{
	int v;

	STATIC_KEY_CHECK_USE(key);
	v = atomic_read(&key->enabled);
	do {
		// Refuses 0 and -1, where the sites are not ready, and INT_MAX, where one more would wrap
		// to a negative count. A failed exchange reloads v, so the test is repeated on the fresh
		// value.
		if (v <= 0 || v > INT_MAX - 1)
			return false;
	} while (!atomic_try_cmpxchg(&key->enabled, &v, v + 1));
	return true;
}

bool static_key_slow_inc_cpuslocked(struct static_key *key)
{
	lockdep_assert_cpus_held();

	if (static_key_fast_inc_not_disabled(key))
		return true;

	// Two first users may both fail the fast path. The one that gets the mutex takes the count
	// from 0 through -1 to 1; the other waits here, then finds 1 and makes it 2.
	Guard<struct mutex> g(&jump_label_mutex);
	/* The first user rewrites the sites; only then may anyone see a
	 * positive count. */
	if (!atomic_cmpxchg(&key->enabled, 0, -1)) {
		jump_label_update(key);
		atomic_set_release(&key->enabled, 1);
	} else if (WARN_ON_ONCE(!static_key_fast_inc_not_disabled(key))) {
		return false;
	}
	return true;
}

// For callers that do not hold the hot-plug read lock; those that do must use the cpuslocked form,
// which takes only the mutex.
bool static_key_slow_inc(struct static_key *key)
{
	bool ret;

	cpus_read_lock();
	ret = static_key_slow_inc_cpuslocked(key);
	cpus_read_unlock();
	return ret;
}

// Treats the key as a switch, not a counter: a key already at 1 stays at 1, and a higher count
// warns, because it means counted users share the key.
void static_key_enable_cpuslocked(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	lockdep_assert_cpus_held();

	if (atomic_read(&key->enabled) > 0) {
		WARN_ON_ONCE(atomic_read(&key->enabled) != 1);
		return;
	}
	Guard<struct mutex> g(&jump_label_mutex);
	// Tested again under the mutex, since another caller may have enabled the key after the first
	// look.
	if (atomic_read(&key->enabled) == 0) {
		atomic_set(&key->enabled, -1);
		jump_label_update(key);
		atomic_set_release(&key->enabled, 1);
	}
}

void static_key_enable(struct static_key *key)
{
	cpus_read_lock();
	static_key_enable_cpuslocked(key);
	cpus_read_unlock();
}

void static_key_disable_cpuslocked(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	lockdep_assert_cpus_held();

	// A key at 0 is already off. Other values, such as 2 users or an enable in progress, warn and
	// leave the key as it is.
	if (atomic_read(&key->enabled) != 1) {
		WARN_ON_ONCE(atomic_read(&key->enabled) != 0);
		return;
	}
	Guard<struct mutex> g(&jump_label_mutex);
	// The count drops before the rewrite, because jump_label_type derives each site's form from
	// it.
	if (atomic_cmpxchg(&key->enabled, 1, 0) == 1)
		jump_label_update(key);
}

void static_key_disable(struct static_key *key)
{
	cpus_read_lock();
	static_key_disable_cpuslocked(key);
	cpus_read_unlock();
}

/* Drops a user unless it is the last; false sends the caller to the slow
 * path. */
static bool static_key_dec_not_one(struct static_key *key)
{
	int v = atomic_read(&key->enabled);

	do {
		/* A decrement racing with the first enable. */
		if (WARN_ON_ONCE(v < 0))
			return false;
		/* Underflow: nothing to drop. */
		if (WARN_ON_ONCE(v == 0))
			return true;
		if (v <= 1)
			return false;
	} while (!atomic_try_cmpxchg(&key->enabled, &v, v - 1));
	return true;
}

static void __static_key_slow_dec_cpuslocked(struct static_key *key)
{
	int val;

	lockdep_assert_cpus_held();
	if (static_key_dec_not_one(key))
		return;

	Guard<struct mutex> g(&jump_label_mutex);
	// The count may have moved since the fast path gave up. If it read 1 and another user then
	// made it 2, the decrement below leaves 1 and no site is rewritten.
	val = atomic_read(&key->enabled);
	if (WARN_ON_ONCE(val == -1 || val == 0))
		return;
	if (atomic_dec_and_test(&key->enabled))
		jump_label_update(key);
}

void static_key_slow_dec_cpuslocked(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	__static_key_slow_dec_cpuslocked(key);
}

void static_key_slow_dec(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	cpus_read_lock();
	__static_key_slow_dec_cpuslocked(key);
	cpus_read_unlock();
}

/* The deferred form keeps its work item beside the key. */
struct deferred_key_work {
	struct delayed_work work;
	struct static_key *key;
};

/* The delayed last decrement of a rate-limited key. */
void jump_label_update_timeout(struct work_struct *work)
{
	struct deferred_key_work *dk = container_of(to_delayed_work(work), struct deferred_key_work, work);

	cpus_read_lock();
	__static_key_slow_dec_cpuslocked(dk->key);
	cpus_read_unlock();
}

void jump_label_rate_limit(struct static_key_deferred *key, unsigned long rl)
{
	struct deferred_key_work *dk;

	STATIC_KEY_CHECK_USE(key);
	key->timeout = rl;
	// A later call changes only the timeout and keeps the work item. If the allocation below
	// fails, work stays null and __static_key_slow_dec_deferred drops the last user at once.
	if (key->work)
		return;
	dk = (struct deferred_key_work *)kzalloc(sizeof(*dk), GFP_KERNEL);
	if (WARN_ON(!dk))
		return;
	dk->key = &key->key;
	INIT_DELAYED_WORK(&dk->work, jump_label_update_timeout);
	key->work = &dk->work;
}

void __static_key_slow_dec_deferred(struct static_key *key, struct delayed_work *work, unsigned long timeout)
{
	STATIC_KEY_CHECK_USE(key);
	if (static_key_dec_not_one(key))
		return;
	if (!work) {
		static_key_slow_dec(key);
		return;
	}
	// The count stays at 1 until the work runs, so a user arriving meanwhile makes it 2 without
	// any patching. The work then takes it to 1 and the sites are never touched.
	queue_delayed_work(system_unbound_wq, work, timeout);
}

void __static_key_deferred_flush(void *key, struct delayed_work *work)
{
	STATIC_KEY_CHECK_USE(key);
	// Runs a pending last decrement now instead of at its timeout, and waits for it to finish.
	if (work)
		flush_delayed_work(work);
}

/* ---- boot ---- */

void __init jump_label_init(void)
{
	struct jump_entry *iter_start = __start___jump_table;
	struct jump_entry *iter_stop = __stop___jump_table;
	struct static_key *key = nullptr;

	if (static_key_initialized)
		return;

	cpus_read_lock();
	jump_label_lock();
	jump_label_sort_entries(iter_start, iter_stop);

	for (struct jump_entry *iter = iter_start; iter < iter_stop; iter++) {
		struct static_key *iterk = jump_entry_key(iter);
		unsigned long code = jump_entry_code(iter);

		// Every entry needs its init mark, so this comes before the skip of further entries of the
		// same key.
		jump_entry_set_init(iter, code >= (unsigned long)__init_begin && code < (unsigned long)__init_end);
		if (iterk == key)
			continue;
		key = iterk;
		static_key_set_entries(key, iter);
	}
	static_key_initialized = true;
	jump_label_unlock();
	cpus_read_unlock();
}

void jump_label_init_ro(void)
{
	struct jump_entry *iter_start = __start___jump_table;
	struct jump_entry *iter_stop = __stop___jump_table;

	if (WARN_ON_ONCE(!static_key_initialized))
		return;

	cpus_read_lock();
	jump_label_lock();
	for (struct jump_entry *iter = iter_start; iter < iter_stop; iter++) {
		struct static_key *iterk = jump_entry_key(iter);

		if ((char *)iterk < __start_ro_after_init || (char *)iterk >= __end_ro_after_init)
			continue;
		// Later sites of a key sealed earlier in this loop end up here.
		if (static_key_sealed(iterk))
			continue;
		// The default bit has to survive: jump_label_add_module still compares it with the count
		// for modules loaded later.
		iterk->type = (iterk->type & JUMP_TYPE_TRUE) | JUMP_TYPE_LINKED;
	}
	jump_label_unlock();
	cpus_read_unlock();
}

/* ---- modules ---- */

static void jump_label_del_module(struct module *mod)
{
	struct jump_entry *iter_start = mod->jump_entries;
	struct jump_entry *iter_stop = iter_start + mod->num_jump_entries;
	struct static_key *key = nullptr;

	for (struct jump_entry *iter = iter_start; iter < iter_stop; iter++) {
		struct static_key_mod *jlm, **prev;

		if (jump_entry_key(iter) == key)
			continue;
		key = jump_entry_key(iter);
		// A key inside the module goes away with it, so its word needs no repair.
		if (within_module((unsigned long)key, mod))
			continue;
		if (static_key_sealed(key))
			continue;
		if (WARN_ON(!static_key_linked(key)))
			continue;

		prev = &key->next;
		jlm = static_key_mod(key);
		while (jlm && jlm->mod != mod) {
			prev = &jlm->next;
			jlm = jlm->next;
		}
		if (WARN_ON(!jlm))
			continue;

		// The head pointer shares its word with the flags, so it must go through
		// static_key_set_mod; a plain store through prev would clear them.
		if (prev == &key->next)
			static_key_set_mod(key, jlm->next);
		else
			*prev = jlm->next;
		kfree(jlm);

		jlm = static_key_mod(key);
		/* One record left: fold it back into the key. */
		if (jlm && !jlm->next) {
			static_key_set_entries(key, jlm->entries);
			key->type &= ~JUMP_TYPE_LINKED;
			kfree(jlm);
		}
	}
}

static int jump_label_add_module(struct module *mod)
{
	struct jump_entry *iter_start = mod->jump_entries;
	struct jump_entry *iter_stop = iter_start + mod->num_jump_entries;
	struct static_key *key = nullptr;
	struct static_key_mod *jlm, *jlm2;

	if (iter_start == iter_stop)
		return 0;
	jump_label_sort_entries(iter_start, iter_stop);

	for (struct jump_entry *iter = iter_start; iter < iter_stop; iter++) {
		struct static_key *iterk = jump_entry_key(iter);

		jump_entry_set_init(iter, within_module_init(jump_entry_code(iter), mod));
		if (iterk == key)
			continue;
		key = iterk;

		// The module's own key points straight into its table; no record is needed until another
		// module uses it.
		if (within_module((unsigned long)key, mod)) {
			static_key_set_entries(key, iter);
			continue;
		}
		if (!static_key_sealed(key)) {
			jlm = (struct static_key_mod *)kzalloc(sizeof(*jlm), GFP_KERNEL);
			if (!jlm)
				return -ENOMEM;
			// First use from outside the owner: the owner's direct pointer is moved into a record
			// of its own before this module's record goes in front.
			if (!static_key_linked(key)) {
				jlm2 = (struct static_key_mod *)kzalloc(sizeof(*jlm2), GFP_KERNEL);
				if (!jlm2) {
					kfree(jlm);
					return -ENOMEM;
				}
				preempt_disable();
				// Null for a key in the image, which is how the record comes to stand for the
				// image's table.
				jlm2->mod = __module_address((unsigned long)key);
				preempt_enable();
				// Must be read before static_key_set_mod overwrites the pointer and the linked bit
				// is set.
				jlm2->entries = static_key_entries(key);
				jlm2->next = nullptr;
				static_key_set_mod(key, jlm2);
				key->type |= JUMP_TYPE_LINKED;
			}
			jlm->mod = mod;
			jlm->entries = iter;
			jlm->next = static_key_mod(key);
			static_key_set_mod(key, jlm);
			key->type |= JUMP_TYPE_LINKED;
		}

		/* The compiler emitted the default: switch the module's sites
		 * when the key is not there now. */
		if (jump_label_type(iter) != jump_label_init_type(iter))
			__jump_label_update(key, iter, iter_stop, true);
	}
	return 0;
}

static int jump_label_module_notify(struct notifier_block *self, unsigned long val, void *data)
{
	struct module *mod = (struct module *)data;
	int ret = 0;

	cpus_read_lock();
	jump_label_lock();
	switch (val) {
	case MODULE_STATE_COMING:
		ret = jump_label_add_module(mod);
		if (ret) {
			WARN(1, "Failed to allocate memory: jump_label may not work properly.\n");
			// Unlinks the records added before the allocation failed. Keys the add never reached
			// have no record of this module, and the removal warns about them and moves on.
			jump_label_del_module(mod);
		}
		break;
	case MODULE_STATE_GOING:
		jump_label_del_module(mod);
		break;
	}
	jump_label_unlock();
	cpus_read_unlock();
	return notifier_from_errno(ret);
}

// Notifier chains call higher priorities first, so this runs ahead of callbacks registered with
// priority 0.
static struct notifier_block jump_label_module_nb = {
	.notifier_call = jump_label_module_notify,
	.priority = 1, /* after the tracepoint notifier */
};

static __init int jump_label_init_module(void) { return register_module_notifier(&jump_label_module_nb); }
early_initcall(jump_label_init_module);

/* ---- reserved text ---- */

static int __jump_label_text_reserved(struct jump_entry *iter_start, struct jump_entry *iter_stop, void *start,
				      void *end, bool init)
{
	for (struct jump_entry *iter = iter_start; iter < iter_stop; iter++) {
		unsigned long code = jump_entry_code(iter);

		if (!init && jump_entry_is_init(iter))
			continue;
		// end is inclusive. A 5-byte site at 0x100 covers 0x100 to 0x104: a range starting at
		// 0x104 conflicts, one starting at 0x105 does not, and one ending at 0x100 does.
		if (code <= (unsigned long)end && code + (unsigned long)arch_jump_entry_size(iter) > (unsigned long)start)
			return 1;
	}
	return 0;
}

static int __jump_label_mod_text_reserved(void *start, void *end)
{
	struct module *mod;
	int ret;

	preempt_disable();
	mod = __module_text_address((unsigned long)start);
	WARN_ON_ONCE(__module_text_address((unsigned long)end) != mod);
	// The reference keeps the module and its table in place once preemption is back on. A module
	// already being unloaded refuses it and is treated as having no sites.
	if (!try_module_get(mod))
		mod = nullptr;
	preempt_enable();
	if (!mod)
		return 0;
	ret = __jump_label_text_reserved(mod->jump_entries, mod->jump_entries + mod->num_jump_entries, start, end,
					 mod->state == MODULE_STATE_COMING);
	module_put(mod);
	return ret;
}

int jump_label_text_reserved(void *start, void *end)
{
	bool init = system_state < SYSTEM_RUNNING;
	int ret = __jump_label_text_reserved(__start___jump_table, __stop___jump_table, start, end, init);

	if (ret)
		return ret;
	return __jump_label_mod_text_reserved(start, end);
}

} // extern "C"
