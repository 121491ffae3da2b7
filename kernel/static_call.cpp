// Static calls: retargeting a key rewrites its trampoline and every call
// site the site tables list. Site tables are sorted by key, so a key's
// sites are contiguous; the image's key points straight at its first site
// (bit 0 set), and once a module has sites of a key the key holds a list
// of per-table records instead.
//
// static_call_mutex serialises updates and table changes; it nests inside
// the processor hot-plug read lock and outside text_mutex.
#include <arch/sections.h>
#include <korvu/bug.h>
#include <korvu/cpuhplock.h>
#include <korvu/extable.h>
#include <korvu/init.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/notifier.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sort.h>
#include <korvu/static_call.h>

extern "C" {

// Keeps patched calls in step with the function each key holds. Boot-time initialisation and the
// module notifier both sort a site table, mark sites in init text, attach the sites to their keys
// and patch them to the current function. An update then stores the new function, patches the
// trampoline and follows the key to its sites. Table entries hold offsets relative to their own
// fields, so moving one means recomputing them. The flag here is 0 until the image's table is
// attached, 1 afterwards, and above 1 when initialisation has been requested again.
int static_call_initialized;
static DEFINE_MUTEX(static_call_mutex);

// One table's run of sites for one key; a null mod stands for the image's own table. sites is the
// first of the run, whose end shows only by the key changing or the table ending.
struct static_call_mod {
	struct static_call_mod *next;
	struct module *mod;
	struct static_call_site *sites;
};

// These flags sit in the two low bits of the key address a site encodes, so a key must be at least
// 4-byte aligned.
#define STATIC_CALL_SITE_TAIL 1UL
#define STATIC_CALL_SITE_INIT 2UL
#define STATIC_CALL_SITE_FLAGS 3UL

// The stored value is the distance from the field itself: a field at 0x1000 holding 0x200 names
// 0x1200.
static void *static_call_addr(struct static_call_site *site) { return (u8 *)&site->addr + site->addr; }

static unsigned long __static_call_key(const struct static_call_site *site)
{
	return (unsigned long)((long)&site->key + site->key);
}

static struct static_call_key *static_call_key(const struct static_call_site *site)
{
	return (struct static_call_key *)(__static_call_key(site) & ~STATIC_CALL_SITE_FLAGS);
}

static void static_call_set_key(struct static_call_site *site, struct static_call_key *key)
{
	// Read before the field changes: the flags are part of the old target, and losing the tail bit
	// would patch the site as an ordinary call.
	unsigned long flags = __static_call_key(site) & STATIC_CALL_SITE_FLAGS;

	site->key = (s32)(((long)key | (long)flags) - (long)&site->key);
}

static bool static_call_is_init(struct static_call_site *site)
{
	return __static_call_key(site) & STATIC_CALL_SITE_INIT;
}

static bool static_call_is_tail(struct static_call_site *site)
{
	return __static_call_key(site) & STATIC_CALL_SITE_TAIL;
}

static void static_call_set_init(struct static_call_site *site)
{
	site->key = (s32)((long)(__static_call_key(site) | STATIC_CALL_SITE_INIT) - (long)&site->key);
}

static int static_call_site_cmp(const void *_a, const void *_b)
{
	const struct static_call_site *a = (const struct static_call_site *)_a;
	const struct static_call_site *b = (const struct static_call_site *)_b;
	// Compared without the flags, so a key's tail and init sites stay in one run.
	const struct static_call_key *key_a = static_call_key(a), *key_b = static_call_key(b);

	return key_a < key_b ? -1 : key_a > key_b ? 1 : 0;
}

static void static_call_site_swap(void *_a, void *_b, int size)
{
	struct static_call_site *a = (struct static_call_site *)_a, *b = (struct static_call_site *)_b;
	// Each entry moves by delta, so its offsets shift the other way to keep their targets. With a
	// at 0x1010 and b at 0x1000, delta is 0x10 and b's addr of 0x200 becomes 0x1f0 in a, still
	// naming 0x1200. A plain byte swap would redirect both sites.
	long delta = (unsigned long)a - (unsigned long)b;
	struct static_call_site tmp = *a;

	a->addr = (s32)(b->addr - delta);
	a->key = (s32)(b->key - delta);
	b->addr = (s32)(tmp.addr + delta);
	b->key = (s32)(tmp.key + delta);
}

// type, _sites and mods share one word, with bit 0 telling a direct site pointer from a record
// list. A zero word reads as an empty list.
static bool static_call_key_has_mods(struct static_call_key *key) { return !(key->type & 1); }

static struct static_call_mod *static_call_key_next(struct static_call_key *key)
{
	return static_call_key_has_mods(key) ? key->mods : nullptr;
}

static struct static_call_site *static_call_key_sites(struct static_call_key *key)
{
	if (static_call_key_has_mods(key))
		return nullptr;
	return (struct static_call_site *)(key->type & ~1UL);
}

static void static_call_update_sites(struct static_call_key *key, struct static_call_site *site,
				     struct static_call_site *stop, bool init, void *func)
{
	// The run has no stored length: it ends at the first site of another key or at the table's
	// end, which is why tables must be sorted before they are attached.
	for (; site < stop && static_call_key(site) == key; site++) {
		void *site_addr = static_call_addr(site);

		// Init text may be gone once initialisation ends, so its sites are touched only while init
		// is true.
		if (!init && static_call_is_init(site))
			continue;
		if (!kernel_text_address((unsigned long)site_addr)) {
			WARN_ONCE(!static_call_is_init(site), "can't patch static call site at %pS", site_addr);
			continue;
		}
		arch_static_call_transform(site_addr, nullptr, func, static_call_is_tail(site));
	}
}

void __static_call_update(struct static_call_key *key, void *tramp, void *func)
{
	struct static_call_site *sites;

	cpus_read_lock();
	{
		Guard<struct mutex> g(&static_call_mutex);

		if (key->func == func)
			goto done;
		// Stored under the mutex, so a module table attached later is patched to the new function.
		key->func = func;
		arch_static_call_transform(nullptr, tramp, func, false);

		/* Sites still call the trampoline, which is right now. */
		if (WARN_ON_ONCE(!static_call_initialized))
			goto done;

		sites = static_call_key_sites(key);
		if (sites) {
			static_call_update_sites(key, sites, __stop_static_call_sites, system_state < SYSTEM_RUNNING,
						 func);
			goto done;
		}
		for (struct static_call_mod *m = static_call_key_next(key); m; m = m->next) {
			struct module *mod = m->mod;
			struct static_call_site *stop;
			bool init;

			if (!m->sites)
				continue;
			if (mod) {
				stop = mod->static_call_sites + mod->num_static_call_sites;
				init = mod->state == MODULE_STATE_COMING;
			} else {
				stop = __stop_static_call_sites;
				init = system_state < SYSTEM_RUNNING;
			}
			static_call_update_sites(key, m->sites, stop, init, func);
		}
	}
done:
	cpus_read_unlock();
}

static int __static_call_init(struct module *mod, struct static_call_site *start, struct static_call_site *stop)
{
	struct static_call_key *key, *prev_key = nullptr;
	struct static_call_mod *site_mod;

	if (start == stop)
		return 0;
	sort(start, (size_t)(stop - start), sizeof(*start), static_call_site_cmp, static_call_site_swap);

	for (struct static_call_site *site = start; site < stop; site++) {
		void *site_addr = static_call_addr(site);

		if ((mod && within_module_init((unsigned long)site_addr, mod)) ||
		    (!mod && init_section_contains(site_addr, 1)))
			static_call_set_init(site);

		key = static_call_key(site);
		if (key != prev_key) {
			prev_key = key;
			if (!mod) {
				// The address must go in first: writing _sites overwrites the whole word, and with
				// it the bit set next.
				key->_sites = site;
				key->type |= 1;
				goto do_transform;
			}
			site_mod = (struct static_call_mod *)kzalloc(sizeof(*site_mod), GFP_KERNEL);
			if (!site_mod)
				return -ENOMEM;
			/* The first module user turns the image's direct
			 * sites into a record of their own. */
			if (static_call_key_sites(key)) {
				site_mod->mod = nullptr;
				site_mod->next = nullptr;
				// Read the direct pointer before assigning mods, which overwrites the same word.
				site_mod->sites = static_call_key_sites(key);
				key->mods = site_mod;
				site_mod = (struct static_call_mod *)kzalloc(sizeof(*site_mod), GFP_KERNEL);
				if (!site_mod)
					return -ENOMEM;
			}
			site_mod->mod = mod;
			site_mod->sites = site;
			site_mod->next = static_call_key_next(key);
			key->mods = site_mod;
		}
do_transform:
		// Runs for every site, not only the first of a run: key->func may have been updated before
		// this table was attached.
		arch_static_call_transform(site_addr, nullptr, key->func, static_call_is_tail(site));
	}
	return 0;
}

/* ---- modules ---- */

static struct static_call_key *tramp_key_lookup(unsigned long addr)
{
	for (struct static_call_tramp_key *tk = __start_static_call_tramp_key; tk < __stop_static_call_tramp_key;
	     tk++) {
		if ((unsigned long)((long)&tk->tramp + tk->tramp) == addr)
			return (struct static_call_key *)((long)&tk->key + tk->key);
	}
	return nullptr;
}

static void static_call_del_module(struct module *mod)
{
	struct static_call_site *start = mod->static_call_sites;
	struct static_call_site *stop = start + mod->num_static_call_sites;
	struct static_call_key *key, *prev_key = nullptr;

	for (struct static_call_site *site = start; site < stop; site++) {
		struct static_call_mod *site_mod, **prev;

		key = static_call_key(site);
		if (key == prev_key)
			continue;
		prev_key = key;
		/* Never linked, after an allocation failure: nothing here. */
		if (static_call_key_sites(key))
			break;
		// prev tracks the link that led to the record, so a head and a middle record are unlinked
		// alike. The image's record has a null mod and stays in the list after the last module
		// goes.
		for (prev = &key->mods, site_mod = key->mods; site_mod && site_mod->mod != mod;
		     prev = &site_mod->next, site_mod = site_mod->next)
			;
		if (!site_mod)
			continue;
		*prev = site_mod->next;
		kfree(site_mod);
	}
}

static int static_call_add_module(struct module *mod)
{
	struct static_call_site *start = mod->static_call_sites;
	struct static_call_site *stop = start + mod->num_static_call_sites;

	for (struct static_call_site *site = start; site < stop; site++) {
		unsigned long addr = (unsigned long)static_call_key(site);
		struct static_call_key *key;

		/* A site naming a trampoline in the image's text. */
		if (!kernel_text_address(addr))
			continue;
		key = tramp_key_lookup(addr);
		if (!key) {
			pr_warn("Failed to fixup __raw_static_call() usage at: %ps\n", static_call_addr(site));
			return -EINVAL;
		}
		// Done for the whole table before __static_call_init, which sorts by key and writes
		// through it.
		static_call_set_key(site, key);
	}
	return __static_call_init(mod, start, stop);
}

static int static_call_module_notify(struct notifier_block *nb, unsigned long val, void *data)
{
	struct module *mod = (struct module *)data;
	int ret = 0;

	cpus_read_lock();
	mutex_lock(&static_call_mutex);
	switch (val) {
	case MODULE_STATE_COMING:
		ret = static_call_add_module(mod);
		// A failure part way may leave earlier keys linked, so their records are removed before
		// the error is passed on.
		if (ret) {
			pr_warn("Failed to allocate memory for static calls\n");
			static_call_del_module(mod);
		}
		break;
	case MODULE_STATE_GOING:
		static_call_del_module(mod);
		break;
	}
	mutex_unlock(&static_call_mutex);
	cpus_read_unlock();
	return notifier_from_errno(ret);
}

static struct notifier_block static_call_module_nb = {
	.notifier_call = static_call_module_notify,
};

int __init static_call_init(void)
{
	int ret;

	// Only exactly 1 counts as done. static_call_force_reinit raises it to 2, so the next call
	// attaches the table again without registering the notifier a second time.
	if (static_call_initialized == 1)
		return 0;

	cpus_read_lock();
	mutex_lock(&static_call_mutex);
	ret = __static_call_init(nullptr, __start_static_call_sites, __stop_static_call_sites);
	mutex_unlock(&static_call_mutex);
	cpus_read_unlock();
	if (ret) {
		pr_err("Failed to allocate memory for static_call!\n");
		BUG();
	}
	if (!static_call_initialized)
		register_module_notifier(&static_call_module_nb);
	static_call_initialized = 1;
	return 0;
}
early_initcall(static_call_init);

void static_call_force_reinit(void)
{
	if (WARN_ON_ONCE(!static_call_initialized))
		return;
	static_call_initialized++;
}

/* ---- reserved text ---- */

static int __static_call_text_reserved(struct static_call_site *iter_start, struct static_call_site *iter_stop,
				       void *start, void *end, bool init)
{
	for (struct static_call_site *iter = iter_start; iter < iter_stop; iter++) {
		u8 *addr = (u8 *)static_call_addr(iter);

		if (!init && static_call_is_init(iter))
			continue;
		// end is inclusive and each site covers five bytes: a site at 0x100 overlaps a range
		// starting at 0x104 but not one starting at 0x105.
		if (addr <= (u8 *)end && addr + 5 > (u8 *)start)
			return 1;
	}
	return 0;
}

int static_call_text_reserved(void *start, void *end)
{
	bool init = system_state < SYSTEM_RUNNING;
	struct module *mod;
	int ret;

	ret = __static_call_text_reserved(__start_static_call_sites, __stop_static_call_sites, start, end, init);
	if (ret)
		return ret;

	// Preemption stays off from the lookup until the reference is taken, so the module cannot be
	// freed in between. The reference then covers the table walk.
	preempt_disable();
	mod = __module_text_address((unsigned long)start);
	WARN_ON_ONCE(__module_text_address((unsigned long)end) != mod);
	if (!try_module_get(mod))
		mod = nullptr;
	preempt_enable();
	if (!mod)
		return 0;
	ret = __static_call_text_reserved(mod->static_call_sites, mod->static_call_sites + mod->num_static_call_sites,
					  start, end, mod->state == MODULE_STATE_COMING);
	module_put(mod);
	return ret;
}

long __static_call_return0(void) { return 0; }

} // extern "C"
