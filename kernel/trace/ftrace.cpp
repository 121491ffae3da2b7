/* The function-tracing engine.
 *
 * Every traceable function starts with a five-byte call to __fentry__
 * that the compiler placed there; the build collects the sites'
 * addresses in the __mcount_loc table. At boot each site gets a record
 * (dyn_ftrace) and becomes a five-byte no-op. A client (ftrace_ops) names
 * the functions it wants through two sets of addresses (filter and
 * notrace hashes); registering it counts it into the records it selects,
 * and one update then rewrites every site whose record changed: no-op to
 * a call to a trampoline, or back. The trampolines call the one client's
 * callback directly, or ftrace_ops_list_func, which asks every client.
 *
 * Locking: ftrace_lock (a mutex) serialises every change of the records,
 * their blocks, the reference counts and the ops list; text_mutex is taken
 * inside it by the patch bracket. Each ops pair's regex_lock is taken
 * before ftrace_lock. The ops list and the hash pointers are published
 * with RCU: the trampolines and lookups read them with no lock. Once
 * ftrace_disabled is set (a site could not be patched, or the counts went
 * wrong), nothing is patched again until reboot. */
#include <arch/sections.h>
#include <arch/text-patching.h>
#include <korvu/bsearch.h>
#include <korvu/bug.h>
#include <korvu/ftrace.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kallsyms.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/module.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>
#include <korvu/rculist.h>
#include <korvu/trace.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/uaccess.h>

#undef pr_fmt
#define pr_fmt(fmt) "ftrace: " fmt

/* An inconsistency the engine cannot recover from: warn once, stop. */
#define FTRACE_WARN_ON_COUNT(cond)          \
	({                                  \
		bool ___r = !!(cond);       \
		if (WARN_ON_ONCE(___r))     \
			ftrace_kill();      \
		___r;                       \
	})

extern "C" {

DEFINE_MUTEX(ftrace_lock);
struct ftrace_page *ftrace_pages_start;
// Tail of the chain that starts at ftrace_pages_start. A module's blocks are appended here, and it
// stays null when boot built no table, which makes ftrace_process_locs refuse modules.
struct ftrace_page *ftrace_pages;
unsigned long ftrace_number_of_pages;
unsigned long ftrace_number_of_groups;
unsigned long ftrace_update_tot_cnt;
int ftrace_disabled;
int ftrace_enabled;
// The state last applied to the sites. ftrace_enable_sysctl compares it with the value just
// written, so writing 1 twice patches nothing the second time.
int last_ftrace_enabled;

enum ftrace_bug_type ftrace_bug_type;
// When a site holds other bytes than the patching code wanted, ftrace_bug prints the ones at this
// address next to the actual ones; null means there is nothing to compare.
const void *ftrace_expected;

/* The read-only empty set: "every function" as a filter, "none" as a
 * notrace set. Never freed. */
static struct hlist_head empty_buckets[1];
struct ftrace_hash empty_hash = {0, empty_buckets, 0, 0, {}};
#define EMPTY_HASH (&empty_hash)

// The list ends in this entry rather than in null. Its STUB flag makes ftrace_ops_list_func pass
// over it, and its func_hash is null, so a loop that may meet it must skip it before testing a
// filter.
struct ftrace_ops ftrace_list_end = {
	.func = ftrace_stub,
	.flags = FTRACE_OPS_FL_STUB,
};
struct ftrace_ops *ftrace_ops_list = &ftrace_list_end;
// The callback wanted for the present ops list, worked out by update_ftrace_function. What the
// shared trampolines really call is ftrace_installed_func; ftrace_modify_all_code brings the two
// together.
ftrace_func_t ftrace_trace_function = ftrace_stub;
struct ftrace_ops *function_trace_op = &ftrace_list_end;
// The ops that goes with ftrace_trace_function. It waits here until ftrace_modify_all_code can
// copy it to function_trace_op while the list function is installed.
static struct ftrace_ops *set_function_trace_op;
// The callback that the last update asked for. A difference from ftrace_trace_function adds
// FTRACE_UPDATE_TRACE_FUNC to the next command.
static ftrace_func_t saved_ftrace_func;
static int ftrace_start_up;
// Set only while ftrace_shutdown patches: the ops is off the list by then, yet sites may still
// call its trampoline, and ftrace_find_tramp_ops_curr has to find it.
static struct ftrace_ops *removed_ops;
/* The function the shared trampolines call now. */
static ftrace_func_t ftrace_installed_func = ftrace_stub;

struct ftrace_ops global_ops;
static DEFINE_MUTEX(ops_mutex);


/* --- records --- */

static struct ftrace_rec_iter ftrace_rec_iter;

// Two nested loops behind one name: a break leaves only the current block and the walk goes on
// with the next one, so loops that must stop altogether use return or goto.
#define do_for_each_ftrace_rec(pg, rec)                                                \
	for (pg = ftrace_pages_start; pg; pg = pg->next) {                             \
		for (int _____i = 0; _____i < pg->index; _____i++) {                   \
			rec = &pg->records[_____i];

#define while_for_each_ftrace_rec() \
	}                           \
	}

// Hands out the one static iterator, so two walks must not overlap. Blocks with no records are
// skipped here and in ftrace_rec_iter_next, which lets ftrace_rec_iter_record index without a
// check.
notrace struct ftrace_rec_iter *ftrace_rec_iter_start(void)
{
	struct ftrace_rec_iter *iter = &ftrace_rec_iter;

	iter->pg = ftrace_pages_start;
	iter->index = 0;
	while (iter->pg && !iter->pg->index)
		iter->pg = iter->pg->next;
	return iter->pg ? iter : nullptr;
}

notrace struct ftrace_rec_iter *ftrace_rec_iter_next(struct ftrace_rec_iter *iter)
{
	iter->index++;
	if (iter->index >= iter->pg->index) {
		iter->pg = iter->pg->next;
		iter->index = 0;
		while (iter->pg && !iter->pg->index)
			iter->pg = iter->pg->next;
	}
	return iter->pg ? iter : nullptr;
}

notrace struct dyn_ftrace *ftrace_rec_iter_record(struct ftrace_rec_iter *iter)
{
	return &iter->pg->records[iter->index];
}

// Used for the boot table only: an entry that points outside the core text and the init text gets
// no record.
static notrace bool ftrace_text_ok(unsigned long addr)
{
	return (addr >= (unsigned long)_stext && addr < (unsigned long)_etext) ||
	       (addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext);
}

/* Builds the records of one table and turns its sites into no-ops. */
static int ftrace_process_locs(struct module *mod, unsigned long *start, unsigned long *end)
{
	struct ftrace_page *start_pg, *pg, *pg_unuse = nullptr;
	unsigned long count = (unsigned long)(end - start), skipped = 0, pages = 0, converted = 0;
	unsigned long flags = 0;

	if (!count)
		return 0;
	if (mod)
		ftrace_sort_mcount_area(start, end);

	start_pg = ftrace_allocate_pages(count, &pages);
	if (!start_pg) {
		pr_info("FAILED to allocate memory for functions\n");
		return -ENOMEM;
	}
	for (pg = start_pg; pg; pg = pg->next)
		ftrace_number_of_groups++;
	ftrace_number_of_pages += pages;

	mutex_lock(&ftrace_lock);
	if (!mod) {
		WARN_ON(ftrace_pages || ftrace_pages_start);
		ftrace_pages = ftrace_pages_start = start_pg;
	} else {
		// No table from boot means that there is nothing to append to; the module's blocks are
		// given back after the lock is dropped.
		if (!ftrace_pages) {
			mutex_unlock(&ftrace_lock);
			ftrace_free_pages(start_pg);
			return -ENOMEM;
		}
		if (WARN_ON(ftrace_pages->next)) {
			while (ftrace_pages->next)
				ftrace_pages = ftrace_pages->next;
		}
		ftrace_pages->next = start_pg;
	}

	pg = ftrace_fill_records(start_pg, start, end, mod ? nullptr : ftrace_text_ok, &skipped);

	/* Blocks after the last filled one were sized for skipped entries. */
	pg_unuse = pg->next;
	pg->next = nullptr;
	ftrace_pages = pg;

	// At boot the text being rewritten is also run by interrupt handlers, so interrupts stay off
	// while it changes. A module's code does not run yet.
	if (!mod)
		local_irq_save(flags);
	for (struct ftrace_page *p = start_pg; p && !ftrace_disabled; p = p->next) {
		for (int i = 0; i < p->index; i++) {
			struct dyn_ftrace *rec = &p->records[i];
			int ret;

			// Module records start disabled, so patterns and reference counts pass them over until
			// ftrace_module_enable has looked at each one.
			rec->flags = mod ? FTRACE_FL_DISABLED : 0;
			ret = ftrace_make_nop(mod, rec, (unsigned long)__fentry__);
			if (ret) {
				ftrace_bug_type = FTRACE_BUG_INIT;
				ftrace_bug(ret, rec);
				// Leaves this block only; ftrace_bug has set ftrace_disabled through ftrace_kill,
				// and that ends the outer loop.
				break;
			}
			converted++;
		}
	}
	if (!mod)
		local_irq_restore(flags);
	ftrace_update_tot_cnt += converted;
	mutex_unlock(&ftrace_lock);

	if (pg_unuse) {
		// The blocks were sized for all entries, skipped ones included. With 1000 entries, 500
		// skipped and 400 records per block, the second block ends with 100 records and 300 free
		// places, so 500 - 300 = 200 are left for the third block to explain; the walk brings this
		// to -200 with no block left over, and nothing is reported.
		long remaining = (long)skipped - (ftrace_pages_capacity(pg) - pg->index);
		unsigned long walked = 0;
		struct ftrace_page *p = pg_unuse;

		if (remaining < 0) {
			WARN(1, "Extra allocated pages for ftrace");
		} else {
			while (p && remaining > 0) {
				remaining -= ftrace_pages_capacity(p);
				walked += 1UL << p->order;
				p = p->next;
			}
			WARN(p || remaining > 0, "Extra allocated pages for ftrace: %lu with %lu skipped", walked,
			     skipped);
		}
		for (p = pg_unuse; p; p = p->next) {
			pages -= 1UL << p->order;
			ftrace_number_of_pages -= 1UL << p->order;
			ftrace_number_of_groups--;
		}
		// A lookup running under rcu_read_lock may still be on one of these blocks.
		synchronize_rcu();
		ftrace_free_pages(pg_unuse);
	}
	if (!mod)
		pr_info("allocating %ld entries in %ld pages\n", (long)(count - skipped), (long)pages);
	return 0;
}

static char ftrace_filter_buf[2048] __initdata;
static char ftrace_notrace_buf[2048] __initdata;

// Only a copy is kept now: patterns are matched against records, which exist once ftrace_init has
// built the table. Text beyond 2047 characters is cut off.
static int __init set_ftrace_filter(char *str)
{
	strscpy(ftrace_filter_buf, str, sizeof(ftrace_filter_buf));
	return 1;
}
__setup("ftrace_filter=", set_ftrace_filter);

static int __init set_ftrace_notrace(char *str)
{
	strscpy(ftrace_notrace_buf, str, sizeof(ftrace_notrace_buf));
	return 1;
}
__setup("ftrace_notrace=", set_ftrace_notrace);

// Cuts buf in place at commas and passes each piece with reset 0, so the pieces add up. Empty
// pieces are skipped: "a,,b" sets a and b.
extern "C" void __init ftrace_set_early_filter(struct ftrace_ops *ops, char *buf, int enable)
{
	char *func;

	ftrace_ops_init(ops);
	while (buf && (func = strsep(&buf, ",")) != nullptr) {
		if (!*func)
			continue;
		if (enable)
			ftrace_set_filter(ops, (unsigned char *)func, (int)strlen(func), 0);
		else
			ftrace_set_notrace(ops, (unsigned char *)func, (int)strlen(func), 0);
	}
}

// Builds the table from the linked site list and turns tracing on. An empty list or a failed build
// sets ftrace_disabled, after which registrations return -ENODEV. The early filters come last
// because match_records walks the records.
void __init ftrace_init(void)
{
	unsigned long count = (unsigned long)(__stop_mcount_loc - __start_mcount_loc);

	if (!count) {
		pr_info("No functions to be traced?\n");
		ftrace_disabled = 1;
		return;
	}
	if (ftrace_process_locs(nullptr, __start_mcount_loc, __stop_mcount_loc)) {
		pr_warn("failed to allocate entries for functions\n");
		ftrace_disabled = 1;
		return;
	}
	pr_info("allocated %ld pages with %ld groups\n", (long)ftrace_number_of_pages,
		(long)ftrace_number_of_groups);
	last_ftrace_enabled = ftrace_enabled = 1;

	if (ftrace_filter_buf[0])
		ftrace_set_early_filter(&global_ops, ftrace_filter_buf, 1);
	if (ftrace_notrace_buf[0])
		ftrace_set_early_filter(&global_ops, ftrace_notrace_buf, 0);
}

/* Removes the records of sites whose five bytes overlap [start, end):
 * their text is about to be freed. Filter hashes may still name such
 * addresses; they can never match a record again. */
/* Module init functions whose text went while tracing was on keep their
 * names here, so that records already written still resolve. */
struct ftrace_mod_func {
	struct list_head list;
	char *name;
	// The start of the function, not the call site: save_ftrace_mod_rec subtracts the site's
	// offset, so that an address can be compared against ip and size.
	unsigned long ip;
	unsigned int size;
};

// One freed range of module text with the names that were in it. Readers walk the maps with
// preemption disabled, hence removal through list_del_rcu and freeing through call_rcu.
struct ftrace_mod_map {
	struct rcu_head rcu;
	struct list_head list;
	struct module *mod;
	unsigned long start_addr;
	unsigned long end_addr;
	struct list_head funcs;
	unsigned int num_funcs;
};

static LIST_HEAD(ftrace_mod_maps);

static struct ftrace_mod_map *allocate_ftrace_mod_map(struct module *mod, unsigned long start, unsigned long end)
{
	struct ftrace_mod_map *map = (struct ftrace_mod_map *)kzalloc(sizeof(*map), GFP_KERNEL);

	if (!map)
		return nullptr;
	map->mod = mod;
	map->start_addr = start;
	map->end_addr = end;
	INIT_LIST_HEAD(&map->funcs);
	list_add_rcu(&map->list, &ftrace_mod_maps);
	return map;
}

// Best effort: if the symbol is unknown or memory runs out, the name is not kept, and addresses in
// that function stay unresolved.
static void save_ftrace_mod_rec(struct ftrace_mod_map *map, struct dyn_ftrace *rec)
{
	char str[KSYM_SYMBOL_LEN];
	unsigned long size, offset;
	struct ftrace_mod_func *f;

	if (!kallsyms_lookup(rec->ip, &size, &offset, nullptr, str))
		return;
	f = (struct ftrace_mod_func *)kmalloc(sizeof(*f), GFP_KERNEL);
	if (!f)
		return;
	f->name = kstrdup(str, GFP_KERNEL);
	if (!f->name) {
		kfree(f);
		return;
	}
	f->ip = rec->ip - offset;
	f->size = (unsigned int)size;
	list_add_rcu(&f->list, &map->funcs);
	map->num_funcs++;
}

static void free_ftrace_mod_map_rcu(struct rcu_head *rcu)
{
	struct ftrace_mod_map *map = container_of(rcu, struct ftrace_mod_map, rcu);
	struct ftrace_mod_func *f, *n;

	list_for_each_entry_safe(f, n, &map->funcs, list) {
		kfree(f->name);
		kfree(f);
	}
	kfree(map);
}

void ftrace_free_mem(struct module *mod, void *start_ptr, void *end_ptr)
{
	unsigned long start = (unsigned long)start_ptr, end = (unsigned long)end_ptr;
	struct ftrace_page *pg, *prev = nullptr, *next, *freed = nullptr;
	struct ftrace_mod_map *mod_map = nullptr;
	struct dyn_ftrace *rec;

	if (start >= end)
		return;
	mutex_lock(&ftrace_lock);
	if (mod && ftrace_ops_list != &ftrace_list_end)
		mod_map = allocate_ftrace_mod_map(mod, start, end);
	for (pg = ftrace_pages_start; pg; pg = next) {
		next = pg->next;
		// The lookup takes an inclusive end, hence end - 1. Each hit is cut out and the search
		// repeated until the range holds no record.
		while ((rec = ftrace_block_lookup(pg, start, end - 1)) != nullptr) {
			if (mod_map)
				save_ftrace_mod_rec(mod_map, rec);
			pg->index--;
			ftrace_update_tot_cnt--;
			// Closes the gap and keeps the other records in their order. With five records and a
			// hit at position 1, index is already 4, and 4 - 1 = 3 records move down.
			memmove(rec, rec + 1, (size_t)(pg->index - (rec - pg->records)) * sizeof(*rec));
		}
		if (pg->index) {
			prev = pg;
			continue;
		}
		/* An emptied block leaves the chain. */
		if (prev)
			prev->next = next;
		else
			ftrace_pages_start = next;
		if (ftrace_pages == pg)
			ftrace_pages = prev;
		pg->next = freed;
		freed = pg;
	}
	mutex_unlock(&ftrace_lock);

	if (freed) {
		synchronize_rcu();
		for (pg = freed; pg; pg = pg->next) {
			ftrace_number_of_pages -= 1UL << pg->order;
			ftrace_number_of_groups--;
		}
		ftrace_free_pages(freed);
	}
}

void __init ftrace_free_init_mem(void)
{
	ftrace_free_mem(nullptr, __init_begin, __init_end);
}

/* Lookups: under the RCU read side, no lock. */
notrace unsigned long ftrace_location_range(unsigned long start, unsigned long end)
{
	struct dyn_ftrace *rec;
	unsigned long ip = 0;

	rcu_read_lock();
	rec = ftrace_pages_lookup(READ_ONCE(ftrace_pages_start), start, end);
	if (rec)
		ip = rec->ip;
	rcu_read_unlock();
	return ip;
}

// Accepts either a call site or the address of a function. An exact hit wins; otherwise ip must be
// the first byte of a symbol, and its whole body is searched. For a function at 0x1000 of size
// 0x40 with its site at 0x1004, both 0x1000 and 0x1004 give 0x1004, while 0x1002 gives 0.
notrace unsigned long ftrace_location(unsigned long ip)
{
	unsigned long loc = ftrace_location_range(ip, ip), size, offset;

	if (loc)
		return loc;
	if (!kallsyms_lookup_size_offset(ip, &size, &offset) || offset)
		return 0;
	return ftrace_location_range(ip, ip + size - 1);
}

int ftrace_text_reserved(const void *start, const void *end)
{
	return ftrace_location_range((unsigned long)start, (unsigned long)end) != 0;
}

// State of one symbol walk. syms must be sorted for the binary search, and addrs has the same
// order; a zero address marks a name still to be found.
struct kallsyms_data {
	unsigned long *addrs;
	const char **syms;
	size_t cnt;
	size_t found;
};

static int symbols_cmp(const void *a, const void *b)
{
	return strcmp(*(const char *const *)a, *(const char *const *)b);
}

static int kallsyms_callback(void *data, const char *name, unsigned long addr)
{
	struct kallsyms_data *args = (struct kallsyms_data *)data;
	const char **sym = (const char **)bsearch(&name, args->syms, args->cnt, sizeof(*args->syms), symbols_cmp);

	if (!sym)
		return 0;
	size_t idx = (size_t)(sym - args->syms);
	// The first traceable symbol of a name wins. One with no call site is not recorded, so a later
	// symbol of the same name can still fill the slot.
	if (args->addrs[idx])
		return 0;
	if (!ftrace_location(addr))
		return 0;
	args->addrs[idx] = addr;
	args->found++;
	// A nonzero result ends the walk as soon as the last name is found.
	return args->found == args->cnt ? 1 : 0;
}

// Succeeds only if every name has a traceable address; otherwise it returns -ESRCH with addrs
// perhaps partly filled. The names must differ from one another, because the search settles on one
// of two equal names and the other is never counted.
int ftrace_lookup_symbols(const char **sorted_syms, size_t cnt, unsigned long *addrs)
{
	struct kallsyms_data args = {addrs, sorted_syms, cnt, 0};

	memset(addrs, 0, sizeof(*addrs) * cnt);
	kallsyms_on_each_symbol(kallsyms_callback, &args);
	return args.found == args.cnt ? 0 : -ESRCH;
}

/* --- hashes --- */

static notrace unsigned long ftrace_hash_key(const struct ftrace_hash *hash, unsigned long ip)
{
	// A hash with one bucket has size_bits 0, and shifting a 64-bit value by 64 is undefined. With
	// 3 bits the shift is 61, which leaves a bucket number from 0 to 7.
	if (!hash->size_bits)
		return 0;
	return (unsigned long)((u64)ip * 0x61C8864680B583EBull >> (64 - hash->size_bits));
}

// A hash with FTRACE_HASH_FL_MOD is not empty even with a count of 0. As an empty filter selects
// every function, this matters: a filter without entries that carries the flag selects none.
notrace bool ftrace_hash_empty(struct ftrace_hash *hash)
{
	return !hash || !(hash->count || (hash->flags & FTRACE_HASH_FL_MOD));
}

notrace struct ftrace_func_entry *ftrace_lookup_ip(struct ftrace_hash *hash, unsigned long ip)
{
	struct ftrace_func_entry *entry;

	if (ftrace_hash_empty(hash))
		return nullptr;
	hlist_for_each_entry(entry, &hash->buckets[ftrace_hash_key(hash, ip)], hlist) {
		if (entry->ip == ip)
			return entry;
	}
	return nullptr;
}

void __add_hash_entry(struct ftrace_hash *hash, struct ftrace_func_entry *entry)
{
	/* Function maps gain entries while probe callbacks read them. */
	hlist_add_head_rcu(&entry->hlist, &hash->buckets[ftrace_hash_key(hash, entry->ip)]);
	hash->count++;
}

struct ftrace_func_entry *add_hash_entry(struct ftrace_hash *hash, unsigned long ip)
{
	struct ftrace_func_entry *entry = (struct ftrace_func_entry *)kmalloc(sizeof(*entry), GFP_KERNEL);

	if (!entry)
		return nullptr;
	entry->ip = ip;
	entry->direct = 0;
	__add_hash_entry(hash, entry);
	return entry;
}

// Unlinks the entry but does not free it, which lets __ftrace_hash_move link the same entry into
// another hash.
void remove_hash_entry(struct ftrace_hash *hash, struct ftrace_func_entry *entry)
{
	hlist_del(&entry->hlist);
	hash->count--;
}

static void free_hash_entry(struct ftrace_hash *hash, struct ftrace_func_entry *entry)
{
	remove_hash_entry(hash, entry);
	kfree(entry);
}

static void ftrace_hash_clear(struct ftrace_hash *hash)
{
	unsigned long size = 1UL << hash->size_bits;

	if (!hash->count)
		return;
	for (unsigned long i = 0; i < size; i++) {
		struct ftrace_func_entry *entry;
		struct hlist_node *tn;

		hlist_for_each_entry_safe(entry, tn, &hash->buckets[i], hlist)
			free_hash_entry(hash, entry);
	}
	// After all buckets have been emptied the count must be 0; anything else means that the
	// bookkeeping went wrong, and the engine stops.
	if (hash->count) {
		WARN_ON_ONCE(1);
		ftrace_kill();
	}
}

struct ftrace_hash *alloc_ftrace_hash(int size_bits)
{
	struct ftrace_hash *hash = (struct ftrace_hash *)kzalloc(sizeof(*hash), GFP_KERNEL);

	if (!hash)
		return nullptr;
	hash->buckets = (struct hlist_head *)kcalloc(1UL << size_bits, sizeof(*hash->buckets), GFP_KERNEL);
	if (!hash->buckets) {
		kfree(hash);
		return nullptr;
	}
	hash->size_bits = (unsigned long)size_bits;
	return hash;
}

// Null and the shared empty set are accepted and left alone, so error paths can pass whatever they
// hold.
void free_ftrace_hash(struct ftrace_hash *hash)
{
	if (!hash || hash == EMPTY_HASH)
		return;
	ftrace_hash_clear(hash);
	kfree(hash->buckets);
	kfree(hash);
}

static void __free_ftrace_hash_rcu(struct rcu_head *rcu)
{
	free_ftrace_hash(container_of(rcu, struct ftrace_hash, rcu));
}

// For a hash that was published: the trampolines read it without a lock, so its memory goes only
// after a grace period.
static void free_ftrace_hash_rcu(struct ftrace_hash *hash)
{
	if (!hash || hash == EMPTY_HASH)
		return;
	call_rcu(&hash->rcu, __free_ftrace_hash_rcu);
}

// The copy gets the flags and the addresses but not the direct values, which add_hash_entry sets
// to 0. A null or empty source gives a new hash without entries, so the caller owns the result and
// may change it.
struct ftrace_hash *alloc_and_copy_ftrace_hash(int size_bits, struct ftrace_hash *hash)
{
	struct ftrace_hash *new_hash = alloc_ftrace_hash(size_bits);

	if (!new_hash)
		return nullptr;
	if (hash)
		new_hash->flags = hash->flags;
	if (ftrace_hash_empty(hash))
		return new_hash;
	unsigned long size = 1UL << hash->size_bits;
	for (unsigned long i = 0; i < size; i++) {
		struct ftrace_func_entry *entry;

		hlist_for_each_entry(entry, &hash->buckets[i], hlist) {
			if (!add_hash_entry(new_hash, entry->ip)) {
				free_ftrace_hash(new_hash);
				return nullptr;
			}
		}
	}
	if (WARN_ON(new_hash->count != hash->count)) {
		ftrace_kill();
		free_ftrace_hash(new_hash);
		return nullptr;
	}
	return new_hash;
}

/* Moves src's entries into a hash sized for them; src is left empty. */
struct ftrace_hash *__ftrace_hash_move(struct ftrace_hash *src)
{
	struct ftrace_hash *new_hash;
	int bits = 0;

	if (ftrace_hash_empty(src))
		return EMPTY_HASH;
	// Half the count decides the size: 10 entries give 5, which takes 3 bits or 8 buckets, and a
	// single entry gets one bucket.
	for (unsigned long n = src->count / 2; n; n >>= 1)
		bits++;
	if (bits > FTRACE_HASH_MAX_BITS)
		bits = FTRACE_HASH_MAX_BITS;
	new_hash = alloc_ftrace_hash(bits);
	if (!new_hash)
		return nullptr;
	new_hash->flags = src->flags;
	unsigned long size = 1UL << src->size_bits;
	for (unsigned long i = 0; i < size; i++) {
		struct ftrace_func_entry *entry;
		struct hlist_node *tn;

		// Entries are moved, not copied, so once new_hash exists nothing here can run out of
		// memory.
		hlist_for_each_entry_safe(entry, tn, &src->buckets[i], hlist) {
			remove_hash_entry(src, entry);
			__add_hash_entry(new_hash, entry);
		}
	}
	return new_hash;
}

// Equal counts and each address of A found in B are enough, as long as an address is entered in a
// hash only once. Null and empty sets compare equal.
bool ops_equal(struct ftrace_hash *A, struct ftrace_hash *B)
{
	if (A == B)
		return true;
	if (ftrace_hash_empty(A))
		return ftrace_hash_empty(B);
	if (ftrace_hash_empty(B))
		return false;
	if (A->count != B->count)
		return false;
	unsigned long size = 1UL << A->size_bits;
	for (unsigned long i = 0; i < size; i++) {
		struct ftrace_func_entry *entry;

		hlist_for_each_entry(entry, &A->buckets[i], hlist) {
			if (!ftrace_lookup_ip(B, entry->ip))
				return false;
		}
	}
	return true;
}

// The rule behind the filters: an empty filter selects every function, and the notrace set
// overrides it. With filter {A, B} and notrace {B}, only A is selected.
static notrace bool hash_selects(struct ftrace_hash *filter, struct ftrace_hash *notrace_hash, unsigned long ip)
{
	return (ftrace_hash_empty(filter) || ftrace_lookup_ip(filter, ip)) &&
	       (ftrace_hash_empty(notrace_hash) || !ftrace_lookup_ip(notrace_hash, ip));
}

notrace bool hash_contains_ip(unsigned long ip, struct ftrace_ops_hash *hash)
{
	return hash_selects(rcu_dereference_raw(hash->filter_hash), rcu_dereference_raw(hash->notrace_hash), ip);
}

/* --- ops --- */

void ftrace_ops_init(struct ftrace_ops *ops)
{
	if (READ_ONCE(ops->flags) & FTRACE_OPS_FL_INITIALIZED)
		return;
	// The flag is tested again under the mutex, since another caller may have initialised the ops
	// between the first test and the lock. A second pass would reset func_hash, which may by then
	// point to another ops' sets.
	mutex_lock(&ops_mutex);
	if (!(ops->flags & FTRACE_OPS_FL_INITIALIZED)) {
		mutex_init(&ops->local_hash.regex_lock);
		INIT_LIST_HEAD(&ops->subop_list);
		ops->func_hash = &ops->local_hash;
		ops->flags |= FTRACE_OPS_FL_INITIALIZED;
	}
	mutex_unlock(&ops_mutex);
}

static notrace bool ftrace_ops_filter_hashes_select(struct ftrace_ops *ops, unsigned long ip)
{
	return hash_contains_ip(ip, ops->func_hash);
}

notrace int ftrace_ops_test(struct ftrace_ops *ops, unsigned long ip, void *regs)
{
	// A callback that needs registers is not called from a place that has none.
	if (regs == nullptr && (ops->flags & FTRACE_OPS_FL_SAVE_REGS))
		return 0;
	return ftrace_ops_filter_hashes_select(ops, ip);
}

bool ops_references_ip(struct ftrace_ops *ops, unsigned long ip)
{
	if (!(ops->flags & FTRACE_OPS_FL_ENABLED))
		return false;
	return ftrace_ops_filter_hashes_select(ops, ip);
}

// A do-while loop, so the body runs once even for an empty list, with op at ftrace_list_end;
// bodies that cannot take that must test for it. A continue jumps to the condition, which steps to
// the next ops.
#define do_for_each_ftrace_op(op, list) \
	op = list;                      \
	do
#define while_for_each_ftrace_op(op) while (likely(op = rcu_dereference_raw((op)->next)) && unlikely((op) != &ftrace_list_end))

// Null means either that no ops selects the record or that more than one does.
struct ftrace_ops *ftrace_find_unique_ops(struct dyn_ftrace *rec)
{
	struct ftrace_ops *op, *found = nullptr;

	if (ftrace_ops_list == &ftrace_list_end)
		return nullptr;
	do_for_each_ftrace_op(op, ftrace_ops_list) {
		if (hash_contains_ip(rec->ip, op->func_hash)) {
			if (found)
				return nullptr;
			found = op;
		}
	}
	while_for_each_ftrace_op(op);
	return found;
}

// Stops further patching but does not touch the text: sites keep calling what they call now.
// Registrations and filter changes check ftrace_disabled and fail from here on.
void ftrace_kill(void)
{
	ftrace_disabled = 1;
	ftrace_enabled = 0;
	ftrace_trace_function = ftrace_stub;
}

int ftrace_is_dead(void)
{
	return ftrace_disabled;
}

/* Recursion bits of trace_recursion: bit 8 - level for the context
 * level (0 task, 1 soft interrupt, 2 hard interrupt, 3 NMI); bit 9 is
 * the transition bit. */
#define TRACE_FTRACE_START 8
#define TRACE_FTRACE_TRANSITION 9

/* Returns the bit taken, or -1 when the call recurses. */
static notrace int ftrace_test_recursion_trylock(void)
{
	int bit = trace_recursion_trylock<TRACE_FTRACE_START, TRACE_FTRACE_TRANSITION>();

	// Preemption stays off while callbacks run, which is what the rude grace period in
	// ftrace_shutdown waits for.
	if (bit >= 0)
		preempt_disable_notrace();
	return bit;
}

static notrace void ftrace_test_recursion_unlock(int bit)
{
	preempt_enable_notrace();
	trace_recursion_unlock(bit);
}

static notrace struct pt_regs *ftrace_get_regs(struct ftrace_regs *fregs)
{
	if (!fregs || !fregs->regs.cs)
		return nullptr;
	return &fregs->regs;
}

// Serves sites that several ops may share. It asks each registered ops' own filter, so its choice
// of callbacks is right whatever set of sites calls it, and the recursion guard keeps callbacks
// that hit traced functions from looping.
notrace void ftrace_ops_list_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *ignored,
				  struct ftrace_regs *fregs)
{
	struct pt_regs *regs = ftrace_get_regs(fregs);
	struct ftrace_ops *op;
	int bit = ftrace_test_recursion_trylock();

	if (bit < 0)
		return;
	do_for_each_ftrace_op(op, rcu_dereference_raw(ftrace_ops_list)) {
		if (op->flags & FTRACE_OPS_FL_STUB)
			continue;
		// Some code, such as parts of the idle path, runs while RCU is not watching; an ops with
		// this flag relies on RCU and misses those calls.
		if ((op->flags & FTRACE_OPS_FL_RCU) && !rcu_is_watching())
			continue;
		if (!ftrace_ops_test(op, ip, regs))
			continue;
		if (WARN_ON_ONCE(!op->func)) {
			pr_warn("op=%p %pS\n", op, op);
			ftrace_kill();
			break;
		}
		op->func(ip, parent_ip, op, fregs);
	}
	while_for_each_ftrace_op(op);
	ftrace_test_recursion_unlock(bit);
}

// Stands in front of the callback of a single ops that asked for recursion protection or RCU, and
// gives it the same guard that the list function gives.
notrace void ftrace_ops_assist_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
				    struct ftrace_regs *fregs)
{
	int bit = ftrace_test_recursion_trylock();

	if (bit < 0)
		return;
	if (!(op->flags & FTRACE_OPS_FL_RCU) || rcu_is_watching())
		op->func(ip, parent_ip, op, fregs);
	ftrace_test_recursion_unlock(bit);
}

ftrace_func_t ftrace_ops_get_func(struct ftrace_ops *ops)
{
	if (ops->flags & (FTRACE_OPS_FL_RECURSION | FTRACE_OPS_FL_RCU))
		return ftrace_ops_assist_func;
	return ops->func;
}

// No ops means the stub; a single ops that is neither dynamic nor in need of RCU has its callback
// called without the list; all else goes through the list function. A lone dynamic ops stays on
// the list path because that path stops finding it once it is unlinked.
void update_ftrace_function(void)
{
	ftrace_func_t func;

	set_function_trace_op = ftrace_ops_list;
	if (ftrace_ops_list == &ftrace_list_end) {
		func = ftrace_stub;
	} else if (ftrace_ops_list->next == &ftrace_list_end &&
		   !(ftrace_ops_list->flags & (FTRACE_OPS_FL_DYNAMIC | FTRACE_OPS_FL_RCU))) {
		func = ftrace_ops_get_func(ftrace_ops_list);
	} else {
		set_function_trace_op = &ftrace_list_end;
		func = ftrace_ops_list_func;
	}
	if (ftrace_trace_function == func)
		return;
	ftrace_trace_function = func;
}

static void add_ftrace_ops(struct ftrace_ops **list, struct ftrace_ops *ops)
{
	// next is set first: once the head is published, a reader without the lock may follow it.
	WRITE_ONCE(ops->next, *list);
	rcu_assign_pointer(*list, ops);
}

static int remove_ftrace_ops(struct ftrace_ops **list, struct ftrace_ops *ops)
{
	struct ftrace_ops **p;

	for (p = list; *p != &ftrace_list_end; p = &(*p)->next) {
		if (*p == ops)
			break;
	}
	// After the loop *p is ops or the list end, so a mismatch means that ops was not registered.
	// Its own next is left as it is, and a reader that stands on ops still gets to the rest of the
	// list.
	if (*p != ops)
		return -1;
	*p = (*p)->next;
	return 0;
}

static void ftrace_update_trampoline(struct ftrace_ops *ops)
{
	arch_ftrace_update_trampoline(ops);
}

// Links the ops and picks the callback, but counts no records and does not patch the call sites;
// ftrace_startup sees to both.
int __register_ftrace_function(struct ftrace_ops *ops)
{
	if (ops->flags & FTRACE_OPS_FL_DELETED)
		return -EINVAL;
	if (WARN_ON(ops->flags & FTRACE_OPS_FL_ENABLED))
		return -EBUSY;
	if (!ftrace_enabled && (ops->flags & FTRACE_OPS_FL_PERMANENT))
		return -EBUSY;
	// An ops outside the kernel's core data may live in a module or on the heap and be freed
	// later, so it is marked for the waiting in ftrace_shutdown.
	if (!is_kernel_core_data((unsigned long)ops))
		ops->flags |= FTRACE_OPS_FL_DYNAMIC;
	add_ftrace_ops(&ftrace_ops_list, ops);
	// The owner's callback is remembered before the pid filter may take its place;
	// __unregister_ftrace_function puts it back.
	ops->saved_func = ops->func;
	if (ftrace_pids_enabled(ops))
		ops->func = ftrace_pid_func;
	ftrace_update_trampoline(ops);
	if (ftrace_enabled)
		update_ftrace_function();
	return 0;
}

int __unregister_ftrace_function(struct ftrace_ops *ops)
{
	int ret;

	if (WARN_ON(!(ops->flags & FTRACE_OPS_FL_ENABLED)))
		return -EBUSY;
	ret = remove_ftrace_ops(&ftrace_ops_list, ops);
	if (ret < 0)
		return ret;
	if (ftrace_enabled)
		update_ftrace_function();
	ops->func = ops->saved_func;
	return 0;
}

/* Whether another registered ops that selects rec has a trampoline, or
 * wants a full frame. */
static struct ftrace_ops *ftrace_find_tramp_ops_any(struct dyn_ftrace *rec, struct ftrace_ops *skip)
{
	struct ftrace_ops *op;

	do_for_each_ftrace_op(op, ftrace_ops_list) {
		if (op == skip || !op->trampoline)
			continue;
		if (hash_contains_ip(rec->ip, op->func_hash))
			return op;
	}
	while_for_each_ftrace_op(op);
	return nullptr;
}

static bool test_rec_ops_needs_regs(struct dyn_ftrace *rec)
{
	struct ftrace_ops *op;

	do_for_each_ftrace_op(op, ftrace_ops_list) {
		if (!(op->flags & FTRACE_OPS_FL_SAVE_REGS))
			continue;
		if (hash_contains_ip(rec->ip, op->func_hash))
			return true;
	}
	while_for_each_ftrace_op(op);
	return false;
}

// Adds the ops to, or takes it from, the reference count of each record it selects, and adjusts
// the flags that say which trampoline the site should get. It patches nothing: true means that at
// least one site no longer matches its record. An ops that is not enabled has no counts to change.
static bool __ftrace_hash_rec_update(struct ftrace_ops *ops, bool inc)
{
	struct ftrace_hash *hash = ops->func_hash->filter_hash;
	struct ftrace_hash *notrace_hash = ops->func_hash->notrace_hash;
	struct ftrace_page *pg;
	struct dyn_ftrace *rec;
	bool update = false, all = ftrace_hash_empty(hash);
	unsigned long count = 0;

	if (!(ops->flags & FTRACE_OPS_FL_ENABLED))
		return false;

	do_for_each_ftrace_rec(pg, rec) {
		bool match;

		if ((rec->flags & FTRACE_FL_DISABLED) && !(rec->flags & FTRACE_FL_ENABLED))
			continue;
		if (all)
			match = ftrace_hash_empty(notrace_hash) || !ftrace_lookup_ip(notrace_hash, rec->ip);
		else
			match = ftrace_lookup_ip(hash, rec->ip) &&
				(ftrace_hash_empty(notrace_hash) || !ftrace_lookup_ip(notrace_hash, rec->ip));
		if (!match)
			continue;

		if (inc) {
			// The count lives in the low bits of flags, so plain increment and decrement work on
			// it. Reaching FTRACE_REF_MAX stops the engine before the count can spill into the
			// flag bits.
			rec->flags++;
			if (FTRACE_WARN_ON_COUNT(ftrace_rec_count(rec) == FTRACE_REF_MAX))
				return false;
			if (ops->flags & FTRACE_OPS_FL_DIRECT)
				rec->flags |= FTRACE_FL_DIRECT;
			// An ops' own trampoline serves that ops alone, so it is usable only at a count of 1.
			// A second user moves the site to a shared trampoline.
			if (ftrace_rec_count(rec) == 1 && ops->trampoline)
				rec->flags |= FTRACE_FL_TRAMP;
			else
				rec->flags &= ~FTRACE_FL_TRAMP;
			if (ops->flags & FTRACE_OPS_FL_SAVE_REGS)
				rec->flags |= FTRACE_FL_REGS;
		} else {
			if (FTRACE_WARN_ON_COUNT(ftrace_rec_count(rec) == 0))
				return false;
			rec->flags--;
			if (ops->flags & FTRACE_OPS_FL_DIRECT)
				rec->flags &= ~FTRACE_FL_DIRECT;
			// The register frame is still needed if another ops that selects this function wants
			// it.
			if (ftrace_rec_count(rec) > 0 && (rec->flags & FTRACE_FL_REGS) &&
			    (ops->flags & FTRACE_OPS_FL_SAVE_REGS)) {
				if (!test_rec_ops_needs_regs(rec))
					rec->flags &= ~FTRACE_FL_REGS;
			}
			// From two users back to one: the one that stays gets its own trampoline again if it
			// has one. ops is passed along so that the search leaves it out.
			if (ftrace_rec_count(rec) == 1 && ftrace_find_tramp_ops_any(rec, ops))
				rec->flags |= FTRACE_FL_TRAMP;
			else
				rec->flags &= ~FTRACE_FL_TRAMP;
		}
		rec->flags &= ~FTRACE_FL_CALL_OPS;
		count++;
		update |= ftrace_test_record(rec, true) != FTRACE_UPDATE_IGNORE;
		// Each address in the hash belongs to one record, so once count reaches the hash's count
		// the rest of the table cannot match.
		if (!all && count == hash->count)
			return update;
	}
	while_for_each_ftrace_rec();
	return update;
}

static bool ftrace_hash_rec_update_modify(struct ftrace_ops *ops, bool inc)
{
	struct ftrace_ops *op;
	bool update = __ftrace_hash_rec_update(ops, inc);

	// Other ops that use the sets of global_ops see the change too, so their counts are taken off
	// and put on together with this one's.
	if (ops->func_hash != &global_ops.local_hash)
		return update;
	do_for_each_ftrace_op(op, ftrace_ops_list) {
		if (op == ops || op == &ftrace_list_end)
			continue;
		if (op->func_hash == &global_ops.local_hash)
			update |= __ftrace_hash_rec_update(op, inc);
	}
	while_for_each_ftrace_op(op);
	return update;
}

/* IP-modifying and direct clients own their functions alone. */
static int __ftrace_hash_update_ipmodify(struct ftrace_ops *ops, struct ftrace_hash *old_hash,
					 struct ftrace_hash *new_hash, bool update_target)
{
	struct ftrace_page *pg;
	struct dyn_ftrace *rec, *end = nullptr;
	bool is_ipmodify = ops->flags & FTRACE_OPS_FL_IPMODIFY, is_direct = ops->flags & FTRACE_OPS_FL_DIRECT;

	if (!(ops->flags & FTRACE_OPS_FL_ENABLED) || !(is_ipmodify || is_direct))
		return 0;
	if (WARN_ON_ONCE(is_ipmodify && is_direct))
		return 0;
	// A null set comes from ipmodify_set and stands for every function, which such a client may
	// not claim.
	if (!old_hash || !new_hash)
		return -EINVAL;

	do_for_each_ftrace_rec(pg, rec) {
		if (rec->flags & FTRACE_FL_DISABLED)
			continue;
		bool in_old = ftrace_lookup_ip(old_hash, rec->ip) != nullptr;
		bool in_new = ftrace_lookup_ip(new_hash, rec->ip) != nullptr;

		if (in_old == in_new && !update_target)
			continue;
		if (in_new) {
			if (rec->flags & FTRACE_FL_IPMODIFY) {
				if (is_ipmodify) {
					// Another client already changes the instruction pointer here. end marks how
					// far the walk got, so that rollback undoes the flags of earlier records only.
					end = rec;
					goto rollback;
				}
				if (!update_target && (rec->flags & FTRACE_FL_DIRECT))
					FTRACE_WARN_ON_COUNT(true);
				if (!ops->ops_func)
					return -EBUSY;
				// An instruction-pointer client has this function already, so the direct client is
				// asked through its ops_func whether it can share; one without ops_func is
				// refused.
				int ret = ops->ops_func(ops, FTRACE_OPS_CMD_ENABLE_SHARE_IPMODIFY_SELF);
				if (ret)
					return ret;
			} else if (is_ipmodify) {
				rec->flags |= FTRACE_FL_IPMODIFY;
			}
		} else if (is_ipmodify) {
			rec->flags &= ~FTRACE_FL_IPMODIFY;
		}
	}
	while_for_each_ftrace_rec();
	return 0;

rollback:
	do_for_each_ftrace_rec(pg, rec) {
		if (rec == end)
			return -EBUSY;
		if (rec->flags & FTRACE_FL_DISABLED)
			continue;
		bool in_old = ftrace_lookup_ip(old_hash, rec->ip) != nullptr;
		bool in_new = ftrace_lookup_ip(new_hash, rec->ip) != nullptr;

		if (in_old == in_new)
			continue;
		if (in_new)
			rec->flags &= ~FTRACE_FL_IPMODIFY;
		else
			rec->flags |= FTRACE_FL_IPMODIFY;
	}
	while_for_each_ftrace_rec();
	return -EBUSY;
}

/* An empty filter means all functions: passed on as absent. */
static struct ftrace_hash *ipmodify_set(struct ftrace_hash *hash)
{
	return ftrace_hash_empty(hash) ? nullptr : hash;
}

static void ftrace_run_update_code(int command)
{
	ftrace_arch_code_modify_prepare();
	arch_ftrace_update_code(command);
	ftrace_arch_code_modify_post_process();
}

static void ftrace_run_modify_code(struct ftrace_ops *ops, int command, struct ftrace_ops_hash *old_hash)
{
	// While the sites are patched, old_hash tells ftrace_find_tramp_ops_curr which functions the
	// ops still serves under the previous filter; func_hash already holds the new one.
	ops->flags |= FTRACE_OPS_FL_MODIFYING;
	ops->old_hash.filter_hash = old_hash->filter_hash;
	ops->old_hash.notrace_hash = old_hash->notrace_hash;
	ftrace_run_update_code(command);
	ops->old_hash.filter_hash = nullptr;
	ops->old_hash.notrace_hash = nullptr;
	ops->flags &= ~FTRACE_OPS_FL_MODIFYING;
}

/* Caller holds ftrace_lock: the trampolines call what the registered ops
 * now need. */
void ftrace_install_trace_function(void)
{
	if (saved_ftrace_func == ftrace_trace_function)
		return;
	saved_ftrace_func = ftrace_trace_function;
	if (ftrace_enabled)
		ftrace_run_update_code(FTRACE_UPDATE_TRACE_FUNC);
}

/* Caller holds ftrace_lock. */
int ftrace_startup(struct ftrace_ops *ops, int command)
{
	int ret;

	if (unlikely(ftrace_disabled))
		return -ENODEV;
	// Link first, then count, then patch: by the time a newly patched site calls in, the list walk
	// finds the ops.
	ret = __register_ftrace_function(ops);
	if (ret)
		return ret;
	ftrace_start_up++;
	// ADDING keeps ftrace_find_tramp_ops_curr from taking the new ops for what a site calls at
	// present.
	ops->flags |= FTRACE_OPS_FL_ENABLED | FTRACE_OPS_FL_ADDING;

	// Checked before any record is counted, so a refusal only has to unlink the ops again.
	ret = __ftrace_hash_update_ipmodify(ops, EMPTY_HASH, ipmodify_set(ops->func_hash->filter_hash), false);
	if (ret < 0) {
		__unregister_ftrace_function(ops);
		ftrace_start_up--;
		ops->flags &= ~FTRACE_OPS_FL_ENABLED;
		if (ops->flags & FTRACE_OPS_FL_DYNAMIC)
			arch_ftrace_trampoline_free(ops);
		return ret;
	}
	if (__ftrace_hash_rec_update(ops, true))
		command |= FTRACE_UPDATE_CALLS;
	if (saved_ftrace_func != ftrace_trace_function) {
		saved_ftrace_func = ftrace_trace_function;
		command |= FTRACE_UPDATE_TRACE_FUNC;
	}
	if (command && ftrace_enabled)
		ftrace_run_update_code(command);
	// Set here if patching failed and ftrace_kill ran; the ops is taken off the list and the
	// caller is told.
	if (unlikely(ftrace_disabled)) {
		remove_ftrace_ops(&ftrace_ops_list, ops);
		return -ENODEV;
	}
	ops->flags &= ~FTRACE_OPS_FL_ADDING;
	return 0;
}

/* Caller holds ftrace_lock. */
int ftrace_shutdown(struct ftrace_ops *ops, int command)
{
	int ret;

	if (unlikely(ftrace_disabled))
		return -ENODEV;
	// Unlinked first, so that the trampoline and register searches in __ftrace_hash_rec_update see
	// just the ops that stay.
	ret = __unregister_ftrace_function(ops);
	if (ret)
		return ret;
	ftrace_start_up--;
	WARN_ON_ONCE(ftrace_start_up < 0);

	__ftrace_hash_update_ipmodify(ops, ipmodify_set(ops->func_hash->filter_hash), EMPTY_HASH, false);
	if (__ftrace_hash_rec_update(ops, false))
		command |= FTRACE_UPDATE_CALLS;
	// Cleared only now: the two calls above do nothing for an ops that is not enabled.
	ops->flags &= ~FTRACE_OPS_FL_ENABLED;
	if (saved_ftrace_func != ftrace_trace_function) {
		saved_ftrace_func = ftrace_trace_function;
		command |= FTRACE_UPDATE_TRACE_FUNC;
	}

	if (command && ftrace_enabled) {
		ops->flags |= FTRACE_OPS_FL_REMOVING;
		removed_ops = ops;
		ops->old_hash.filter_hash = ops->func_hash->filter_hash;
		ops->old_hash.notrace_hash = ops->func_hash->notrace_hash;
		ftrace_run_update_code(command);

		if (ftrace_ops_list == &ftrace_list_end) {
			struct ftrace_page *pg;
			struct dyn_ftrace *rec;

			// With no ops left, a record may hold only the flags that outlive use; anything more
			// means that a count went wrong.
			do_for_each_ftrace_rec(pg, rec) {
				if (FTRACE_WARN_ON_COUNT(rec->flags & ~FTRACE_NOCLEAR_FLAGS))
					pr_warn("  %pS flags:%lx\n", (void *)rec->ip, rec->flags);
			}
			while_for_each_ftrace_rec();
		}
		ops->old_hash.filter_hash = nullptr;
		ops->old_hash.notrace_hash = nullptr;
		removed_ops = nullptr;
		ops->flags &= ~FTRACE_OPS_FL_REMOVING;
	}

	// An ops in the kernel's core data does not go away, so only a dynamic one pays for the wait.
	if (ops->flags & FTRACE_OPS_FL_DYNAMIC) {
		/* Nothing may still run in the ops' trampoline or callback. */
		synchronize_rcu_tasks_rude();
		synchronize_rcu_tasks();
		if (ops->flags & FTRACE_OPS_FL_ALLOC_TRAMP) {
			synchronize_rcu();
			arch_ftrace_trampoline_free(ops);
		}
	}
	return 0;
}

static int ftrace_hash_move_and_update_ops(struct ftrace_ops *ops, struct ftrace_hash **orig_hash,
					   struct ftrace_hash *hash, int enable);

/* --- sub-operations --- */

static int hash_bits_of(struct ftrace_hash *hash)
{
	return hash && hash != EMPTY_HASH ? (int)hash->size_bits : FTRACE_HASH_DEFAULT_BITS;
}

/* Adds b's entries to *dst (a copy of a, sized for the larger); an empty
 * a or b makes *dst empty: every function. */
static int append_hash(struct ftrace_hash **dst, struct ftrace_hash *a, struct ftrace_hash *b)
{
	int bits = hash_bits_of(a) > hash_bits_of(b) ? hash_bits_of(a) : hash_bits_of(b);
	struct ftrace_hash *h;

	// As an empty filter already covers every function, its union with anything is again every
	// function.
	if (ftrace_hash_empty(a) || ftrace_hash_empty(b)) {
		*dst = alloc_ftrace_hash(FTRACE_HASH_DEFAULT_BITS);
		return *dst ? 0 : -ENOMEM;
	}
	h = alloc_and_copy_ftrace_hash(bits, a);
	if (!h)
		return -ENOMEM;
	for (unsigned long i = 0; i < (1UL << b->size_bits); i++) {
		struct ftrace_func_entry *entry;

		hlist_for_each_entry(entry, &b->buckets[i], hlist) {
			if (!ftrace_lookup_ip(h, entry->ip) && !add_hash_entry(h, entry->ip)) {
				free_ftrace_hash(h);
				return -ENOMEM;
			}
		}
	}
	*dst = h;
	return 0;
}

/* The addresses of a that are in b; an empty a or b excludes nothing. */
static int intersect_hash(struct ftrace_hash **dst, struct ftrace_hash *a, struct ftrace_hash *b)
{
	int bits = hash_bits_of(a) > hash_bits_of(b) ? hash_bits_of(a) : hash_bits_of(b);
	struct ftrace_hash *h = alloc_ftrace_hash(bits);

	if (!h)
		return -ENOMEM;
	// The manager may leave out a function only if each of its users does; a user with no notrace
	// set excludes nothing, so the result is then empty.
	if (!ftrace_hash_empty(a) && !ftrace_hash_empty(b)) {
		for (unsigned long i = 0; i < (1UL << a->size_bits); i++) {
			struct ftrace_func_entry *entry;

			hlist_for_each_entry(entry, &a->buckets[i], hlist) {
				if (ftrace_lookup_ip(b, entry->ip) && !add_hash_entry(h, entry->ip)) {
					free_ftrace_hash(h);
					return -ENOMEM;
				}
			}
		}
	}
	*dst = h;
	return 0;
}

/* The union of the sub-operations' filters (empty: every function). */
struct ftrace_hash *append_hashes(struct ftrace_ops *ops)
{
	struct ftrace_hash *result = nullptr;
	struct ftrace_ops *subops;

	// Filters {A, B} and {B, C} give {A, B, C}. Once the running result is empty, meaning every
	// function, later users cannot widen it and the loop ends.
	list_for_each_entry(subops, &ops->subop_list, list) {
		struct ftrace_hash *next;

		if (!result) {
			next = alloc_and_copy_ftrace_hash(hash_bits_of(subops->func_hash->filter_hash),
							  subops->func_hash->filter_hash);
			if (!next)
				return nullptr;
		} else if (append_hash(&next, result, subops->func_hash->filter_hash)) {
			free_ftrace_hash(result);
			return nullptr;
		}
		free_ftrace_hash(result);
		result = next;
		if (ftrace_hash_empty(result))
			break;
	}
	return result ? result : alloc_ftrace_hash(FTRACE_HASH_DEFAULT_BITS);
}

/* The intersection of the sub-operations' notrace sets. */
struct ftrace_hash *intersect_hashes(struct ftrace_ops *ops)
{
	struct ftrace_hash *result = nullptr;
	struct ftrace_ops *subops;

	// Notrace sets {A, B} and {B, C} give {B}. An empty result cannot grow again, so the loop ends
	// there. The list must not be empty, or the result stays null and the caller takes it for a
	// failed allocation.
	list_for_each_entry(subops, &ops->subop_list, list) {
		struct ftrace_hash *next;

		if (!result) {
			result = alloc_and_copy_ftrace_hash(hash_bits_of(subops->func_hash->notrace_hash),
							    subops->func_hash->notrace_hash);
			if (!result)
				return nullptr;
		} else {
			if (intersect_hash(&next, result, subops->func_hash->notrace_hash)) {
				free_ftrace_hash(result);
				return nullptr;
			}
			free_ftrace_hash(result);
			result = next;
		}
		if (ftrace_hash_empty(result))
			break;
	}
	return result;
}

/* Applies new sets to a manager, each only when it changed; both are
 * left empty for the caller to free. */
static int ftrace_update_ops(struct ftrace_ops *ops, struct ftrace_hash *filter, struct ftrace_hash *notrace_hash)
{
	int ret = 0;

	if (!ops_equal(filter, ops->func_hash->filter_hash)) {
		ret = ftrace_hash_move_and_update_ops(ops, &ops->func_hash->filter_hash, filter, 1);
		if (ret)
			return ret;
	}
	if (!ops_equal(notrace_hash, ops->func_hash->notrace_hash))
		ret = ftrace_hash_move_and_update_ops(ops, &ops->func_hash->notrace_hash, notrace_hash, 0);
	return ret;
}

static void fill_absent_hashes(struct ftrace_ops *ops)
{
	if (!ops->func_hash->filter_hash)
		ops->func_hash->filter_hash = EMPTY_HASH;
	if (!ops->func_hash->notrace_hash)
		ops->func_hash->notrace_hash = EMPTY_HASH;
}

/* Recomputes a manager's sets from its sub-operations and applies them. */
static int ftrace_update_manager(struct ftrace_ops *ops)
{
	// Both sets are rebuilt from the list of sub-operations, so callers change the list first and
	// then call this. A set that was applied has had its entries moved out, and the frees below
	// release what is left.
	struct ftrace_hash *filter = append_hashes(ops);
	struct ftrace_hash *notrace_hash = filter ? intersect_hashes(ops) : nullptr;
	int ret = -ENOMEM;

	if (filter && notrace_hash)
		ret = ftrace_update_ops(ops, filter, notrace_hash);
	free_ftrace_hash(filter);
	free_ftrace_hash(notrace_hash);
	return ret;
}

// Puts subops under the manager ops. The first one lends the manager a copy of its sets and starts
// it with command; a later one joins the list and has the manager's sets recomputed. On failure
// subops is off the list again.
int ftrace_startup_subops(struct ftrace_ops *ops, struct ftrace_ops *subops, int command)
{
	int ret;

	if (unlikely(ftrace_disabled))
		return -ENODEV;
	ftrace_ops_init(ops);
	ftrace_ops_init(subops);
	if (WARN_ON_ONCE(subops->flags & FTRACE_OPS_FL_ENABLED))
		return -EBUSY;
	fill_absent_hashes(ops);
	fill_absent_hashes(subops);

	if (list_empty(&ops->subop_list)) {
		struct ftrace_hash *old_filter = ops->func_hash->filter_hash;
		struct ftrace_hash *old_notrace = ops->func_hash->notrace_hash;
		struct ftrace_hash *filter = alloc_and_copy_ftrace_hash(hash_bits_of(subops->func_hash->filter_hash),
									 subops->func_hash->filter_hash);
		struct ftrace_hash *notrace_hash = alloc_and_copy_ftrace_hash(
			hash_bits_of(subops->func_hash->notrace_hash), subops->func_hash->notrace_hash);

		if (!filter || !notrace_hash) {
			free_ftrace_hash(filter);
			free_ftrace_hash(notrace_hash);
			return -ENOMEM;
		}
		ops->func_hash->filter_hash = filter;
		ops->func_hash->notrace_hash = notrace_hash;
		list_add(&subops->list, &ops->subop_list);
		ret = ftrace_startup(ops, command);
		if (ret) {
			list_del(&subops->list);
			ops->func_hash->filter_hash = old_filter;
			ops->func_hash->notrace_hash = old_notrace;
			free_ftrace_hash(filter);
			free_ftrace_hash(notrace_hash);
			return ret;
		}
		free_ftrace_hash(old_filter);
		free_ftrace_hash(old_notrace);
	} else {
		list_add(&subops->list, &ops->subop_list);
		ret = ftrace_update_manager(ops);
		if (ret) {
			list_del(&subops->list);
			return ret;
		}
	}
	subops->flags |= FTRACE_OPS_FL_ENABLED | FTRACE_OPS_FL_SUBOP;
	subops->managed = ops;
	return 0;
}

int ftrace_shutdown_subops(struct ftrace_ops *ops, struct ftrace_ops *subops, int command)
{
	int ret;

	if (unlikely(ftrace_disabled))
		return -ENODEV;
	if (WARN_ON_ONCE(!(subops->flags & FTRACE_OPS_FL_ENABLED)))
		return -EINVAL;
	// Taken off the list before the rebuild, which reads the list; a failure puts it back.
	list_del(&subops->list);
	if (list_empty(&ops->subop_list)) {
		ret = ftrace_shutdown(ops, command);
		if (ret) {
			list_add(&subops->list, &ops->subop_list);
			return ret;
		}
		// The manager is stopped here, so its copied sets are freed and it is left with empty ones
		// for the next first user.
		free_ftrace_hash(ops->func_hash->filter_hash);
		free_ftrace_hash(ops->func_hash->notrace_hash);
		ops->func_hash->filter_hash = EMPTY_HASH;
		ops->func_hash->notrace_hash = EMPTY_HASH;
	} else {
		ret = ftrace_update_manager(ops);
		if (ret) {
			list_add(&subops->list, &ops->subop_list);
			return ret;
		}
	}
	subops->flags &= ~(FTRACE_OPS_FL_ENABLED | FTRACE_OPS_FL_SUBOP);
	subops->managed = nullptr;
	return 0;
}

/* A sub-operation's set changed: its manager's is rebuilt. */
static int ftrace_hash_move_and_update_subops(struct ftrace_ops *subops, struct ftrace_hash **orig_hash,
					      struct ftrace_hash *hash, int enable)
{
	struct ftrace_ops *ops = subops->managed;
	struct ftrace_hash *old = *orig_hash, *moved;
	int ret;

	if (WARN_ON_ONCE(!ops || (ops->flags & FTRACE_OPS_FL_SUBOP)))
		return -EINVAL;
	moved = __ftrace_hash_move(hash);
	if (!moved)
		return -ENOMEM;
	// The new set is put in place before the rebuild, because append_hashes and intersect_hashes
	// read the users' sets through func_hash. If the rebuild fails, the old set goes back.
	rcu_assign_pointer(*orig_hash, moved);
	ret = ftrace_update_manager(ops);
	if (ret) {
		rcu_assign_pointer(*orig_hash, old);
		free_ftrace_hash(moved);
		return ret;
	}
	free_ftrace_hash_rcu(old);
	return 0;
}

/* The enabled sub-operation of some manager that shares ops' pair. */
static struct ftrace_ops *ftrace_subops_sharing(struct ftrace_ops *ops)
{
	struct ftrace_ops *op, *subops;

	do_for_each_ftrace_op(op, ftrace_ops_list) {
		// These tests come before the walk, as list_for_each_entry on a list head that was never
		// set up would follow a null pointer.
		if (op == &ftrace_list_end || !(op->flags & FTRACE_OPS_FL_INITIALIZED) || !op->subop_list.next)
			continue;
		list_for_each_entry(subops, &op->subop_list, list) {
			if (subops->func_hash == ops->func_hash)
				return subops;
		}
	}
	while_for_each_ftrace_op(op);
	return nullptr;
}

int register_ftrace_function(struct ftrace_ops *ops)
{
	int ret;

	ftrace_ops_init(ops);
	mutex_lock(&ftrace_lock);
	ret = ftrace_startup(ops, 0);
	mutex_unlock(&ftrace_lock);
	return ret;
}

int unregister_ftrace_function(struct ftrace_ops *ops)
{
	int ret;

	mutex_lock(&ftrace_lock);
	ret = ftrace_shutdown(ops, 0);
	mutex_unlock(&ftrace_lock);
	return ret;
}

/* Caller holds ftrace_lock and the pair's regex_lock. */
static int ftrace_hash_move_and_update_ops(struct ftrace_ops *ops, struct ftrace_hash **orig_hash,
					   struct ftrace_hash *hash, int enable)
{
	struct ftrace_ops_hash old_hash_ops = {};
	struct ftrace_hash *new_hash, *old_hash = *orig_hash;
	int ret;

	if (ops->flags & FTRACE_OPS_FL_SUBOP)
		return ftrace_hash_move_and_update_subops(ops, orig_hash, hash, enable);
	// The ops may be off while a graph user shares its sets, as fgraph_init_ops arranges; the
	// change must then reach that user's manager.
	if (!(ops->flags & FTRACE_OPS_FL_ENABLED)) {
		struct ftrace_ops *subops = ftrace_subops_sharing(ops);

		if (subops)
			return ftrace_hash_move_and_update_subops(subops, orig_hash, hash, enable);
	}
	old_hash_ops.filter_hash = ops->func_hash->filter_hash;
	old_hash_ops.notrace_hash = ops->func_hash->notrace_hash;

	// A client that changes the instruction pointer has to name its functions in a filter; a
	// notrace set is refused for it.
	if ((ops->flags & FTRACE_OPS_FL_IPMODIFY) && !enable)
		return -EINVAL;
	new_hash = __ftrace_hash_move(hash);
	if (!new_hash)
		return -ENOMEM;
	if (enable) {
		ret = __ftrace_hash_update_ipmodify(ops, ipmodify_set(old_hash), ipmodify_set(new_hash), false);
		if (ret < 0) {
			free_ftrace_hash(new_hash);
			return ret;
		}
	}
	// Records are uncounted with the old set and counted with the new one. Going from {A, B} to
	// {B, C} with no other client, A falls to 0 and becomes a no-op, B goes down and up and keeps
	// its call, and C rises to 1 and is patched. Only after both passes is text touched.
	ftrace_hash_rec_update_modify(ops, false);
	rcu_assign_pointer(*orig_hash, new_hash);
	ftrace_hash_rec_update_modify(ops, true);

	if (ftrace_enabled) {
		if (ops->flags & FTRACE_OPS_FL_ENABLED) {
			ftrace_run_modify_code(ops, FTRACE_UPDATE_CALLS, &old_hash_ops);
		} else if (ops->func_hash == &global_ops.local_hash) {
			struct ftrace_ops *op;

			// global_ops is not running itself, but others use its sets. One pass is enough, since
			// patching looks at the records and not at a single ops, so the loop stops at the
			// first such ops.
			do_for_each_ftrace_op(op, ftrace_ops_list) {
				if (op != &ftrace_list_end && (op->flags & FTRACE_OPS_FL_ENABLED) &&
				    op->func_hash == &global_ops.local_hash) {
					ftrace_run_modify_code(op, FTRACE_UPDATE_CALLS, &old_hash_ops);
					break;
				}
			}
			while_for_each_ftrace_op(op);
		}
	}
	free_ftrace_hash_rcu(old_hash);
	return 0;
}

/* Applies one pattern to hash; the records' symbols decide. */
notrace int ftrace_match_record(struct dyn_ftrace *rec, struct ftrace_glob *func_g, struct ftrace_glob *mod_g,
				int exclude_mod)
{
	char str[KSYM_SYMBOL_LEN];
	const char *modname = nullptr;
	unsigned long size, offset;

	// The call site must sit in the first bytes of the symbol; a record further in is not at a
	// function's entry and matches no pattern.
	if (!kallsyms_lookup(rec->ip, &size, &offset, &modname, str) || offset > 4)
		return 0;
	return ftrace_match_name(str, modname, func_g, mod_g, exclude_mod);
}

// Adds the record or, with clear_filter, takes it out. A record already in, or already gone,
// counts as success.
static int enter_record(struct ftrace_hash *hash, struct dyn_ftrace *rec, int clear_filter)
{
	struct ftrace_func_entry *entry = ftrace_lookup_ip(hash, rec->ip);

	if (clear_filter) {
		if (entry)
			free_hash_entry(hash, entry);
		return 0;
	}
	if (entry)
		return 0;
	return add_hash_entry(hash, rec->ip) ? 0 : -ENOMEM;
}

// Picks one record by its number, counted from 1 over all blocks. With 100 records in the first
// block and 50 in the second, "120" becomes 119 and then position 19 of the second block. A 0,
// something that is no number or a number too large matches nothing.
static int add_rec_by_index(struct ftrace_hash *hash, struct ftrace_glob *func_g, int clear_filter)
{
	unsigned long index;
	struct ftrace_page *pg;

	unsigned long long n;

	if (kstrtoull(func_g->search, 0, &n) || !n)
		return 0;
	index = (unsigned long)n;
	if (!index)
		return 0;
	index--;
	for (pg = ftrace_pages_start; pg; pg = pg->next) {
		if ((unsigned long)pg->index <= index) {
			index -= (unsigned long)pg->index;
			continue;
		}
		if (enter_record(hash, &pg->records[index], clear_filter) < 0)
			return -ENOMEM;
		return 1;
	}
	return 0;
}

// Returns 1 if something matched, 0 if nothing did or the engine is disabled, and -ENOMEM if an
// entry could not be added. ftrace_lock is held for the whole walk so that the blocks stay in
// place, with cond_resched between records because the table can be long.
int match_records(struct ftrace_hash *hash, char *func, int len, char *mod)
{
	struct ftrace_glob func_g = {}, mod_g = {};
	struct ftrace_glob *mod_match = mod ? &mod_g : nullptr;
	struct ftrace_page *pg;
	struct dyn_ftrace *rec;
	int exclude_mod = 0, clear_filter = 0, found = 0, ret;

	if (func) {
		func_g.type = filter_parse_regex(func, len, &func_g.search, &clear_filter);
		func_g.len = (unsigned int)strlen(func_g.search);
	}
	if (mod) {
		mod_g.type = filter_parse_regex(mod, (int)strlen(mod), &mod_g.search, &exclude_mod);
		mod_g.len = (unsigned int)strlen(mod_g.search);
	}

	mutex_lock(&ftrace_lock);
	if (unlikely(ftrace_disabled))
		goto out_unlock;
	if (func_g.type == MATCH_INDEX) {
		found = add_rec_by_index(hash, &func_g, clear_filter);
		goto out_unlock;
	}
	do_for_each_ftrace_rec(pg, rec) {
		if (rec->flags & FTRACE_FL_DISABLED)
			continue;
		if (ftrace_match_record(rec, &func_g, mod_match, exclude_mod)) {
			ret = enter_record(hash, rec, clear_filter);
			if (ret < 0) {
				found = ret;
				goto out_unlock;
			}
			found = 1;
		}
		cond_resched();
	}
	while_for_each_ftrace_rec();
out_unlock:
	mutex_unlock(&ftrace_lock);
	return found;
}

// Edits a private copy of one set and swaps it in at the end, so a pattern without a match or a
// bad address leaves the set in use as it was. regex_lock is held from the copy to the swap;
// without it two edits could start from the same set and one would be lost.
static int ftrace_set_hash(struct ftrace_ops *ops, unsigned char *buf, int len, unsigned long *ips,
			   unsigned int cnt, int remove, int reset, int enable)
{
	struct ftrace_hash **orig_hash, *hash;
	int ret = 0;

	if (unlikely(ftrace_disabled))
		return -ENODEV;
	mutex_lock(&ops->func_hash->regex_lock);
	orig_hash = enable ? &ops->func_hash->filter_hash : &ops->func_hash->notrace_hash;
	hash = reset ? alloc_ftrace_hash(FTRACE_HASH_DEFAULT_BITS)
		     : alloc_and_copy_ftrace_hash(FTRACE_HASH_DEFAULT_BITS, *orig_hash);
	if (!hash) {
		ret = -ENOMEM;
		goto out_regex_unlock;
	}
	if (buf && !match_records(hash, (char *)buf, len, nullptr)) {
		ret = -EINVAL;
		goto out_regex_unlock;
	}
	for (unsigned int i = 0; ips && i < cnt; i++) {
		// Each address is turned into its call site, so function addresses work too. One that has
		// no site fails the whole request.
		unsigned long ip = ftrace_location(ips[i]);
		struct ftrace_func_entry *entry;

		if (!ip) {
			ret = -EINVAL;
			goto out_regex_unlock;
		}
		entry = ftrace_lookup_ip(hash, ip);
		if (remove) {
			if (!entry) {
				ret = -ENOENT;
				goto out_regex_unlock;
			}
			free_hash_entry(hash, entry);
		} else if (!entry && !add_hash_entry(hash, ip)) {
			ret = -ENOMEM;
			goto out_regex_unlock;
		}
	}
	mutex_lock(&ftrace_lock);
	ret = ftrace_hash_move_and_update_ops(ops, orig_hash, hash, enable);
	mutex_unlock(&ftrace_lock);

out_regex_unlock:
	mutex_unlock(&ops->func_hash->regex_lock);
	// After a successful move the entries are gone from this hash and only its shell is freed;
	// after an error it goes with all it holds.
	free_ftrace_hash(hash);
	return ret;
}

/* Caller holds the pair's regex_lock; hash is left empty. */
int ftrace_install_hash(struct ftrace_ops *ops, int enable, struct ftrace_hash *hash)
{
	struct ftrace_hash **slot = enable ? &ops->func_hash->filter_hash : &ops->func_hash->notrace_hash;
	int ret;

	mutex_lock(&ftrace_lock);
	ret = ftrace_hash_move_and_update_ops(ops, slot, hash, enable);
	mutex_unlock(&ftrace_lock);
	return ret;
}

int ftrace_set_filter_ip(struct ftrace_ops *ops, unsigned long ip, int remove, int reset)
{
	ftrace_ops_init(ops);
	return ftrace_set_hash(ops, nullptr, 0, &ip, 1, remove, reset, 1);
}

int ftrace_set_filter_ips(struct ftrace_ops *ops, unsigned long *ips, unsigned int cnt, int remove, int reset)
{
	ftrace_ops_init(ops);
	return ftrace_set_hash(ops, nullptr, 0, ips, cnt, remove, reset, 1);
}

int ftrace_set_filter(struct ftrace_ops *ops, unsigned char *buf, int len, int reset)
{
	ftrace_ops_init(ops);
	return ftrace_set_hash(ops, buf, len, nullptr, 0, 0, reset, 1);
}

int ftrace_set_notrace(struct ftrace_ops *ops, unsigned char *buf, int len, int reset)
{
	ftrace_ops_init(ops);
	return ftrace_set_hash(ops, buf, len, nullptr, 0, 0, reset, 0);
}

void ftrace_set_global_filter(unsigned char *buf, int len, int reset)
{
	ftrace_set_filter(&global_ops, buf, len, reset);
}

void ftrace_set_global_notrace(unsigned char *buf, int len, int reset)
{
	ftrace_set_notrace(&global_ops, buf, len, reset);
}

void ftrace_free_filter(struct ftrace_ops *ops)
{
	ftrace_ops_init(ops);
	// The records were counted through these sets; taking them away from an enabled ops would
	// leave counts that could not be undone.
	if (WARN_ON(ops->flags & FTRACE_OPS_FL_ENABLED))
		return;
	free_ftrace_hash(ops->func_hash->filter_hash);
	free_ftrace_hash(ops->func_hash->notrace_hash);
	ops->func_hash->filter_hash = EMPTY_HASH;
	ops->func_hash->notrace_hash = EMPTY_HASH;
}

void ftrace_ops_set_global_filter(struct ftrace_ops *ops)
{
	// An ops that is already initialised may have filters of its own, and is left as it is.
	if (ops->flags & FTRACE_OPS_FL_INITIALIZED)
		return;
	ftrace_ops_init(ops);
	ops->func_hash = &global_ops.local_hash;
}

/* /proc/sys/kernel/ftrace_enabled: 0 turns every site back into the no-op
 * while clients stay registered and counted; 1 patches them in again. */
int ftrace_enable_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = -ENODEV;

	mutex_lock(&ftrace_lock);
	if (unlikely(ftrace_disabled))
		goto out;
	ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (ret || !write || last_ftrace_enabled == !!ftrace_enabled)
		goto out;

	if (ftrace_enabled) {
		if (ftrace_ops_list != &ftrace_list_end)
			update_ftrace_function();
		// No callback equals null, so the next comparison with ftrace_trace_function finds a
		// difference and asks for the installation.
		saved_ftrace_func = nullptr;
		if (ftrace_start_up)
			ftrace_run_update_code(FTRACE_UPDATE_CALLS | FTRACE_UPDATE_TRACE_FUNC);
	} else {
		struct ftrace_ops *op;

		// One permanent client is enough to refuse switching off; proc_dointvec has already stored
		// the 0 by now, so 1 is put back.
		do_for_each_ftrace_op(op, ftrace_ops_list) {
			if (op->flags & FTRACE_OPS_FL_PERMANENT) {
				ftrace_enabled = 1;
				ret = -EBUSY;
				goto out;
			}
		}
		while_for_each_ftrace_op(op);
		ftrace_trace_function = ftrace_stub;
		if (ftrace_start_up)
			ftrace_run_update_code(FTRACE_DISABLE_CALLS);
	}
	last_ftrace_enabled = !!ftrace_enabled;
out:
	mutex_unlock(&ftrace_lock);
	return ret;
}

static const struct ctl_table ftrace_sysctls[] = {
	{.procname = "ftrace_enabled", .data = &ftrace_enabled, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = ftrace_enable_sysctl},
};

static int __init ftrace_sysctl_init(void)
{
	register_sysctl("kernel", ftrace_sysctls);
	return 0;
}
late_initcall(ftrace_sysctl_init);

/* --- the update engine --- */

int ftrace_check_record(struct dyn_ftrace *rec, bool enable, bool update)
{
	unsigned long flag = 0;

	ftrace_bug_type = FTRACE_BUG_UNKNOWN;
	if ((rec->flags & FTRACE_FL_DISABLED) && !(rec->flags & FTRACE_FL_ENABLED))
		return FTRACE_UPDATE_IGNORE;

	if (enable && ftrace_rec_count(rec))
		flag = FTRACE_FL_ENABLED;

	// For a wanted call, flag also collects the properties that differ. A count of 1 on an enabled
	// site with TRAMP set but TRAMP_EN clear gives ENABLED and TRAMP; this is not equal to ENABLED
	// alone, so the result is FTRACE_UPDATE_MODIFY_CALL.
	if (flag) {
		if (!(rec->flags & FTRACE_FL_REGS) != !(rec->flags & FTRACE_FL_REGS_EN))
			flag |= FTRACE_FL_REGS;
		if (!(rec->flags & FTRACE_FL_TRAMP) != !(rec->flags & FTRACE_FL_TRAMP_EN))
			flag |= FTRACE_FL_TRAMP;
		if (ftrace_rec_count(rec) == 1) {
			if (!(rec->flags & FTRACE_FL_DIRECT) != !(rec->flags & FTRACE_FL_DIRECT_EN))
				flag |= FTRACE_FL_DIRECT;
			if (!(rec->flags & FTRACE_FL_CALL_OPS) != !(rec->flags & FTRACE_FL_CALL_OPS_EN))
				flag |= FTRACE_FL_CALL_OPS;
		} else {
			// A shared function cannot use a direct call, so one that is in place has to go.
			if (rec->flags & FTRACE_FL_DIRECT_EN)
				flag |= FTRACE_FL_DIRECT;
			if (rec->flags & FTRACE_FL_CALL_OPS_EN)
				flag |= FTRACE_FL_CALL_OPS;
		}
	}

	if ((rec->flags & FTRACE_FL_ENABLED) == flag)
		return FTRACE_UPDATE_IGNORE;

	if (flag) {
		bool turning_on = !(rec->flags & FTRACE_FL_ENABLED);

		if (update) {
			rec->flags |= FTRACE_FL_ENABLED | FTRACE_FL_TOUCHED;
			if (flag & FTRACE_FL_REGS) {
				if (rec->flags & FTRACE_FL_REGS)
					rec->flags |= FTRACE_FL_REGS_EN;
				else
					rec->flags &= ~FTRACE_FL_REGS_EN;
			}
			if (flag & FTRACE_FL_TRAMP) {
				if (rec->flags & FTRACE_FL_TRAMP)
					rec->flags |= FTRACE_FL_TRAMP_EN;
				else
					rec->flags &= ~FTRACE_FL_TRAMP_EN;
			}
			if (rec->flags & (FTRACE_FL_DIRECT | FTRACE_FL_IPMODIFY))
				rec->flags |= FTRACE_FL_MODIFIED;
			if (flag & FTRACE_FL_DIRECT) {
				if (ftrace_rec_count(rec) == 1 && (rec->flags & FTRACE_FL_DIRECT))
					rec->flags |= FTRACE_FL_DIRECT_EN;
				else
					rec->flags &= ~FTRACE_FL_DIRECT_EN;
			}
			if (flag & FTRACE_FL_CALL_OPS) {
				if (ftrace_rec_count(rec) == 1 && (rec->flags & FTRACE_FL_CALL_OPS))
					rec->flags |= FTRACE_FL_CALL_OPS_EN;
				else
					rec->flags &= ~FTRACE_FL_CALL_OPS_EN;
			}
		}
		if (turning_on) {
			ftrace_bug_type = FTRACE_BUG_CALL;
			return FTRACE_UPDATE_MAKE_CALL;
		}
		ftrace_bug_type = FTRACE_BUG_UPDATE;
		return FTRACE_UPDATE_MODIFY_CALL;
	}

	if (update) {
		// With no users left the record starts afresh. With users left, as when the sysctl turns
		// tracing off, the count and the wanted flags stay, and switching on again can restore the
		// same calls.
		if (!ftrace_rec_count(rec))
			rec->flags &= FTRACE_NOCLEAR_FLAGS;
		else
			rec->flags &= ~(FTRACE_FL_ENABLED | FTRACE_FL_TRAMP_EN | FTRACE_FL_REGS_EN |
					FTRACE_FL_DIRECT_EN | FTRACE_FL_CALL_OPS_EN);
	}
	ftrace_bug_type = FTRACE_BUG_NOP;
	return FTRACE_UPDATE_MAKE_NOP;
}

int ftrace_test_record(struct dyn_ftrace *rec, bool enable)
{
	return ftrace_check_record(rec, enable, false);
}

int ftrace_update_record(struct dyn_ftrace *rec, bool enable)
{
	return ftrace_check_record(rec, enable, true);
}

/* The trampoline of the first ops (the one being removed or modified
 * counts with its old filter) that selects rec. */
static struct ftrace_ops *ftrace_find_tramp_ops_curr(struct dyn_ftrace *rec)
{
	struct ftrace_ops *op;

	if (removed_ops && removed_ops->trampoline &&
	    hash_selects(removed_ops->old_hash.filter_hash, removed_ops->old_hash.notrace_hash, rec->ip))
		return removed_ops;
	do_for_each_ftrace_op(op, ftrace_ops_list) {
		/* An ops being added is not what the site calls yet. */
		if (!op->trampoline || (op->flags & FTRACE_OPS_FL_ADDING))
			continue;
		if ((op->flags & FTRACE_OPS_FL_MODIFYING) &&
		    hash_selects(op->old_hash.filter_hash, op->old_hash.notrace_hash, rec->ip))
			return op;
		if (!(op->flags & FTRACE_OPS_FL_MODIFYING) && hash_contains_ip(rec->ip, op->func_hash))
			return op;
	}
	while_for_each_ftrace_op(op);
	return nullptr;
}

static struct ftrace_ops *ftrace_find_tramp_ops_new(struct dyn_ftrace *rec)
{
	struct ftrace_ops *op;

	do_for_each_ftrace_op(op, ftrace_ops_list) {
		if (hash_contains_ip(rec->ip, op->func_hash))
			return op;
	}
	while_for_each_ftrace_op(op);
	return nullptr;
}

// Reached when a record claims a trampoline that no ops provides. It stops the engine and still
// returns ftrace_caller, because the callers need some address to go on with.
static unsigned long ftrace_bad_tramp(struct dyn_ftrace *rec)
{
	FTRACE_WARN_ON_COUNT(true);
	pr_warn("Bad trampoline accounting at: %p (%pS) (%lx)\n", (void *)rec->ip, (void *)rec->ip, rec->flags);
	return (unsigned long)ftrace_caller;
}

/* --- direct calls --- */

/* Call site to direct trampoline; replaced whole when clients come and
 * go, read under ftrace_lock. */
struct ftrace_hash *direct_functions = EMPTY_HASH;
// Serialises changes to direct_functions and is taken before ftrace_lock.
static DEFINE_MUTEX(direct_mutex);

notrace unsigned long ftrace_find_rec_direct(unsigned long ip)
{
	struct ftrace_func_entry *entry = ftrace_lookup_ip(rcu_dereference_raw(direct_functions), ip);

	return entry ? entry->direct : 0;
}

/* A function shared with other clients: ftrace_regs_caller continues
 * into the direct trampoline stored in orig_ax. */
notrace void call_direct_funcs(unsigned long ip, unsigned long pip, struct ftrace_ops *ops,
			       struct ftrace_regs *fregs)
{
	unsigned long addr = READ_ONCE(ops->direct_call);

	if (!addr)
		return;
	fregs->regs.orig_ax = addr;
}

static void free_direct_hash_rcu(struct rcu_head *rhp)
{
	free_ftrace_hash(container_of(rhp, struct ftrace_hash, rcu));
}

static void publish_direct_functions(struct ftrace_hash *hash)
{
	struct ftrace_hash *old = direct_functions;

	rcu_assign_pointer(direct_functions, hash);
	if (old != EMPTY_HASH)
		call_rcu(&old->rcu, free_direct_hash_rcu);
}

// One bit for each binary digit of count, up to the limit: 5 entries give 3 bits, or 8 buckets.
static int hash_size_bits(unsigned long count)
{
	int bits = 0;

	while (count) {
		bits++;
		count >>= 1;
	}
	return bits > FTRACE_HASH_MAX_BITS ? FTRACE_HASH_MAX_BITS : bits;
}

/* Every entry of direct_functions but those of hash aimed at addr. */
void remove_direct_functions_hash(struct ftrace_hash *hash, unsigned long addr)
{
	struct ftrace_hash *next = alloc_ftrace_hash(hash_size_bits(direct_functions->count));

	if (!next)
		return;
	for (unsigned long i = 0; !ftrace_hash_empty(direct_functions) && i < (1UL << direct_functions->size_bits);
	     i++) {
		struct ftrace_func_entry *entry;

		hlist_for_each_entry(entry, &direct_functions->buckets[i], hlist) {
			struct ftrace_func_entry *copy;

			if (entry->direct == addr && ftrace_lookup_ip(hash, entry->ip))
				continue;
			copy = add_hash_entry(next, entry->ip);
			if (!copy) {
				free_ftrace_hash(next);
				return;
			}
			copy->direct = entry->direct;
		}
	}
	publish_direct_functions(next->count ? next : EMPTY_HASH);
	if (!next->count)
		free_ftrace_hash(next);
}

// Sends each function in the ops' filter straight to the trampoline at addr. A filter must be set
// beforehand, as an empty one would mean every function, and a function that already has a direct
// target makes the whole call fail with -EBUSY.
int register_ftrace_direct(struct ftrace_ops *ops, unsigned long addr)
{
	struct ftrace_hash *hash, *next;
	int err = -EBUSY;

	if (ops->flags & FTRACE_OPS_FL_ENABLED)
		return -EINVAL;
	ftrace_ops_init(ops);
	hash = ops->func_hash->filter_hash;
	if (ftrace_hash_empty(hash))
		return -EINVAL;

	mutex_lock(&direct_mutex);
	for (unsigned long i = 0; i < (1UL << hash->size_bits); i++) {
		struct ftrace_func_entry *entry;

		hlist_for_each_entry(entry, &hash->buckets[i], hlist) {
			if (ftrace_find_rec_direct(entry->ip))
				goto out_unlock;
		}
	}
	err = -ENOMEM;
	next = alloc_ftrace_hash(hash_size_bits(hash->count + direct_functions->count));
	if (!next)
		goto out_unlock;
	for (unsigned long i = 0; !ftrace_hash_empty(direct_functions) && i < (1UL << direct_functions->size_bits);
	     i++) {
		struct ftrace_func_entry *entry;

		hlist_for_each_entry(entry, &direct_functions->buckets[i], hlist) {
			struct ftrace_func_entry *copy = add_hash_entry(next, entry->ip);

			if (!copy)
				goto out_free;
			copy->direct = entry->direct;
		}
	}
	for (unsigned long i = 0; i < (1UL << hash->size_bits); i++) {
		struct ftrace_func_entry *entry;

		hlist_for_each_entry(entry, &hash->buckets[i], hlist) {
			struct ftrace_func_entry *copy = add_hash_entry(next, entry->ip);

			if (!copy)
				goto out_free;
			copy->direct = addr;
			entry->direct = addr;
		}
	}
	// The map is published before the sites are patched, because ftrace_get_addr_new looks the
	// target up there.
	publish_direct_functions(next);

	ops->func = call_direct_funcs;
	// Assigning flags drops INITIALIZED, which is why ftrace_ops_init runs once more before the
	// startup.
	ops->flags = FTRACE_OPS_FL_DIRECT | FTRACE_OPS_FL_SAVE_REGS;
	ops->trampoline = (unsigned long)ftrace_regs_caller;
	ops->direct_call = addr;
	ftrace_ops_init(ops);
	mutex_lock(&ftrace_lock);
	err = ftrace_startup(ops, 0);
	mutex_unlock(&ftrace_lock);
	if (err) {
		remove_direct_functions_hash(hash, addr);
		ops->func = nullptr;
		ops->trampoline = 0;
	}
	mutex_unlock(&direct_mutex);
	return err;

out_free:
	free_ftrace_hash(next);
out_unlock:
	mutex_unlock(&direct_mutex);
	return err;
}

static bool is_direct_ops_enabled(struct ftrace_ops *ops)
{
	return (ops->flags & FTRACE_OPS_FL_INITIALIZED) && (ops->flags & FTRACE_OPS_FL_DIRECT) &&
	       (ops->flags & FTRACE_OPS_FL_SAVE_REGS) && (ops->flags & FTRACE_OPS_FL_ENABLED);
}

int unregister_ftrace_direct(struct ftrace_ops *ops, unsigned long addr, bool free_filters)
{
	int err;

	if (!is_direct_ops_enabled(ops))
		return -EINVAL;
	mutex_lock(&direct_mutex);
	mutex_lock(&ftrace_lock);
	// The sites are changed back before the map loses its entries: ftrace_get_addr_curr needs them
	// to know what a direct site calls now.
	err = ftrace_shutdown(ops, 0);
	mutex_unlock(&ftrace_lock);
	remove_direct_functions_hash(ops->func_hash->filter_hash, addr);
	ops->func = nullptr;
	ops->trampoline = 0;
	mutex_unlock(&direct_mutex);
	if (free_filters)
		ftrace_free_filter(ops);
	return err;
}

/* Every call of the ops' functions goes through ftrace_regs_caller while
 * the target changes, so it reaches the old or the new trampoline. */
static struct ftrace_ops tmp_ops = {.func = ftrace_stub, .flags = FTRACE_OPS_FL_STUB};

// Caller holds direct_mutex. While tmp_ops is registered on the same functions their count is at
// least 2, which rules out a direct call, so the sites go through a shared trampoline and the
// target can be exchanged behind it. Once tmp_ops is gone, a function with no other client is back
// at a count of 1 and is patched to call addr directly.
int modify_ftrace_direct_nolock(struct ftrace_ops *ops, unsigned long addr)
{
	struct ftrace_hash *hash;
	int err;

	if (!is_direct_ops_enabled(ops))
		return -EINVAL;
	ftrace_ops_init(&tmp_ops);
	tmp_ops.func_hash = ops->func_hash;
	tmp_ops.direct_call = addr;
	mutex_lock(&ftrace_lock);
	err = ftrace_startup(&tmp_ops, 0);
	mutex_unlock(&ftrace_lock);
	if (err)
		return err;

	hash = ops->func_hash->filter_hash;
	mutex_lock(&ftrace_lock);
	err = __ftrace_hash_update_ipmodify(ops, hash, hash, true);
	if (!err) {
		for (unsigned long i = 0; i < (1UL << hash->size_bits); i++) {
			struct ftrace_func_entry *entry;

			hlist_for_each_entry(entry, &hash->buckets[i], hlist) {
				struct ftrace_func_entry *direct = ftrace_lookup_ip(direct_functions, entry->ip);

				if (direct)
					WRITE_ONCE(direct->direct, addr);
				entry->direct = addr;
			}
		}
		WRITE_ONCE(ops->direct_call, addr);
	}
	mutex_unlock(&ftrace_lock);
	unregister_ftrace_function(&tmp_ops);
	return err;
}

int modify_ftrace_direct(struct ftrace_ops *ops, unsigned long addr)
{
	int err;

	if (!is_direct_ops_enabled(ops))
		return -EINVAL;
	mutex_lock(&direct_mutex);
	err = modify_ftrace_direct_nolock(ops, addr);
	mutex_unlock(&direct_mutex);
	return err;
}

// Picks the most specific target: a direct trampoline if the function has one user, then an ops'
// own trampoline, then the shared one with or without full registers.
unsigned long ftrace_get_addr_new(struct dyn_ftrace *rec)
{
	if ((rec->flags & FTRACE_FL_DIRECT) && ftrace_rec_count(rec) == 1) {
		unsigned long addr = ftrace_find_rec_direct(rec->ip);

		if (addr)
			return addr;
		WARN_ON_ONCE(1);
	}
	if (rec->flags & FTRACE_FL_TRAMP) {
		struct ftrace_ops *ops = ftrace_find_tramp_ops_new(rec);

		if (!ops || !ops->trampoline)
			return ftrace_bad_tramp(rec);
		return ops->trampoline;
	}
	if (rec->flags & FTRACE_FL_REGS)
		return (unsigned long)ftrace_regs_caller;
	return (unsigned long)ftrace_caller;
}

// Works from the _EN flags, so it gives what the site calls at the moment even when the wanted
// flags have changed.
unsigned long ftrace_get_addr_curr(struct dyn_ftrace *rec)
{
	if (rec->flags & FTRACE_FL_DIRECT_EN) {
		unsigned long addr = ftrace_find_rec_direct(rec->ip);

		if (addr)
			return addr;
		WARN_ON_ONCE(1);
	}
	if (rec->flags & FTRACE_FL_TRAMP_EN) {
		struct ftrace_ops *ops = ftrace_find_tramp_ops_curr(rec);

		if (!ops)
			return ftrace_bad_tramp(rec);
		return ops->trampoline;
	}
	if (rec->flags & FTRACE_FL_REGS_EN)
		return (unsigned long)ftrace_regs_caller;
	return (unsigned long)ftrace_caller;
}

int __ftrace_replace_code(struct dyn_ftrace *rec, bool enable)
{
	unsigned long ftrace_old_addr, ftrace_addr;
	int ret;

	// Both addresses are read before ftrace_update_record, which rewrites the _EN flags that
	// ftrace_get_addr_curr depends on.
	ftrace_addr = ftrace_get_addr_new(rec);
	ftrace_old_addr = ftrace_get_addr_curr(rec);
	ret = ftrace_update_record(rec, enable);
	ftrace_bug_type = FTRACE_BUG_UNKNOWN;
	switch (ret) {
	case FTRACE_UPDATE_IGNORE:
		return 0;
	case FTRACE_UPDATE_MAKE_CALL:
		ftrace_bug_type = FTRACE_BUG_CALL;
		return ftrace_make_call(rec, ftrace_addr);
	case FTRACE_UPDATE_MAKE_NOP:
		ftrace_bug_type = FTRACE_BUG_NOP;
		return ftrace_make_nop(nullptr, rec, ftrace_old_addr);
	case FTRACE_UPDATE_MODIFY_CALL:
		ftrace_bug_type = FTRACE_BUG_UPDATE;
		return ftrace_modify_call(rec, ftrace_old_addr, ftrace_addr);
	}
	return -1;
}

static notrace void ftrace_sync_ipi(void *data)
{
	// Pairs with the smp_wmb in ftrace_modify_all_code: after it, this processor sees the new
	// function_trace_op.
	smp_rmb();
}

static int ftrace_install_func(ftrace_func_t func)
{
	int ret;

	if (func == ftrace_installed_func)
		return 0;
	ret = ftrace_update_ftrace_func(func);
	if (!ret)
		ftrace_installed_func = func;
	return ret;
}

// The order keeps the callback and its ops argument in step: list function in, sites patched,
// function_trace_op changed, final callback in. The list function ignores its ops argument, so the
// argument can change while it is installed.
void ftrace_modify_all_code(int command)
{
	int update = command & FTRACE_UPDATE_TRACE_FUNC;
	int err;

	/* The list function checks every ops' filter itself, so it is right
	 * while the sites change. */
	if (update) {
		err = ftrace_install_func(ftrace_ops_list_func);
		if (FTRACE_WARN_ON_COUNT(err))
			return;
	}
	if (command & FTRACE_UPDATE_CALLS)
		ftrace_replace_code(FTRACE_MODIFY_ENABLE_FL | ((command & FTRACE_MAY_SLEEP) >> 4));
	else if (command & FTRACE_DISABLE_CALLS)
		ftrace_replace_code((command & FTRACE_MAY_SLEEP) >> 4);

	if (update && ftrace_trace_function != ftrace_ops_list_func) {
		function_trace_op = set_function_trace_op;
		smp_wmb();
		/* Every processor sees the new ops before the new function. */
		if (!irqs_disabled())
			smp_call_function(ftrace_sync_ipi, nullptr, 1);
		err = ftrace_install_func(ftrace_trace_function);
		if (FTRACE_WARN_ON_COUNT(err))
			return;
	}
	if (command & FTRACE_START_FUNC_RET)
		err = ftrace_enable_ftrace_graph_caller();
	else if (command & FTRACE_STOP_FUNC_RET)
		err = ftrace_disable_ftrace_graph_caller();
	else
		err = 0;
	FTRACE_WARN_ON_COUNT(err);
}

static void print_ip_ins(const char *fmt, const unsigned char *p)
{
	unsigned char ins[MCOUNT_INSN_SIZE];

	// The address may itself be the reason for the report, so it is read in a way that returns an
	// error instead of faulting.
	if (copy_from_kernel_nofault(ins, p, MCOUNT_INSN_SIZE)) {
		printk(KERN_CONT "%s[FAULT] %px\n", fmt, p);
		return;
	}
	printk(KERN_CONT "%s", fmt);
	for (int i = 0; i < MCOUNT_INSN_SIZE; i++)
		printk(KERN_CONT "%s%02x", i ? ":" : "", ins[i]);
}

// Reports a failed patch by its error code and by the step in ftrace_bug_type, prints the record's
// flags and count if there is a record, and ends by stopping the engine.
void ftrace_bug(int failed, struct dyn_ftrace *rec)
{
	unsigned long ip = rec ? rec->ip : 0;

	pr_info("------------[ ftrace bug ]------------\n");
	switch (failed) {
	case -EFAULT:
		pr_info("ftrace faulted on modifying [<%px>] %pS\n", (void *)ip, (void *)ip);
		break;
	case -EINVAL:
		pr_info("ftrace failed to modify [<%px>] %pS\n", (void *)ip, (void *)ip);
		print_ip_ins(" actual:   ", (const unsigned char *)ip);
		pr_cont("\n");
		if (ftrace_expected) {
			print_ip_ins(" expected: ", (const unsigned char *)ftrace_expected);
			pr_cont("\n");
		}
		break;
	case -EPERM:
		pr_info("ftrace faulted on writing [<%px>] %pS\n", (void *)ip, (void *)ip);
		break;
	default:
		pr_info("ftrace faulted on unknown error [<%px>] %pS\n", (void *)ip, (void *)ip);
		break;
	}
	switch (ftrace_bug_type) {
	case FTRACE_BUG_INIT:
		pr_info("Initializing ftrace call sites\n");
		break;
	case FTRACE_BUG_NOP:
		pr_info("Setting ftrace call site to NOP\n");
		break;
	case FTRACE_BUG_CALL:
		pr_info("Setting ftrace call site to call ftrace function\n");
		break;
	case FTRACE_BUG_UPDATE:
		pr_info("Updating ftrace call site to call a different ftrace function\n");
		break;
	case FTRACE_BUG_UNKNOWN:
		break;
	}
	if (rec) {
		pr_info("ftrace record flags: %lx\n", rec->flags);
		pr_cont(" (%ld)%s%s", (long)ftrace_rec_count(rec), (rec->flags & FTRACE_FL_REGS) ? " R" : "  ",
			(rec->flags & FTRACE_FL_CALL_OPS) ? " O" : "  ");
		if (rec->flags & FTRACE_FL_TRAMP_EN) {
			struct ftrace_ops *ops = ftrace_find_tramp_ops_any(rec, nullptr);

			if (ops)
				pr_cont("\ttramp: %pS (%pS)", (void *)ops->trampoline, (void *)ops->func);
			else
				pr_cont("\ttramp: ERROR!");
		}
		pr_cont("\n expected tramp: %lx\n", ftrace_get_addr_curr(rec));
	}
	FTRACE_WARN_ON_COUNT(true);
}

/* --- module call sites --- */

static bool within_module_any(unsigned long addr, struct module *mod)
{
	return within_module_core(addr, mod) || within_module_init(addr, mod);
}

/* The start-of-function test: a site at most 4 bytes after a symbol's
 * start; others become disabled for good. */
bool test_for_valid_rec(struct dyn_ftrace *rec)
{
	char str[KSYM_SYMBOL_LEN];
	unsigned long size, offset;
	const char *modname = nullptr;

	if (kallsyms_lookup(rec->ip, &size, &offset, &modname, str) && offset <= 4)
		return true;
	rec->flags |= FTRACE_FL_DISABLED;
	return false;
}

/* The module's sites join the table as disabled no-ops. */
void ftrace_module_init(struct module *mod)
{
	int ret;

	if (ftrace_disabled || !mod->num_ftrace_callsites)
		return;
	ret = ftrace_process_locs(mod, mod->ftrace_callsites, mod->ftrace_callsites + mod->num_ftrace_callsites);
	if (ret)
		pr_warn("ftrace: failed to allocate entries for module '%s' functions\n", mod->name);
}

// Instances keep patterns for modules in mod_trace and mod_notrace; this applies them for the
// module that has just been enabled. process_mod_list gets a copy of the module's name, which is
// freed at the end.
static void ftrace_replay_mod_lists(struct module *mod)
{
	struct trace_array *tr;
	char *modname = kstrdup(mod->name, GFP_KERNEL);

	if (!modname)
		return;
	mutex_lock(&trace_types_lock);
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		if (!tr->ops)
			continue;
		if (!list_empty(&tr->mod_trace))
			process_mod_list(&tr->mod_trace, tr->ops, modname, true);
		if (!list_empty(&tr->mod_notrace))
			process_mod_list(&tr->mod_notrace, tr->ops, modname, false);
	}
	mutex_unlock(&trace_types_lock);
	kfree(modname);
}

/* The module is coming: its sites become usable, and the clients whose
 * filters already select them (all functions, say) start on them. */
void ftrace_module_enable(struct module *mod)
{
	struct dyn_ftrace *rec;
	struct ftrace_page *pg;

	mutex_lock(&ftrace_lock);
	if (ftrace_disabled)
		goto out_unlock;
	if (ftrace_start_up)
		ftrace_arch_code_modify_prepare();
	for (pg = ftrace_pages_start; pg; pg = pg->next) {
		for (int i = 0; i < pg->index; i++) {
			int cnt = 0;

			rec = &pg->records[i];
			/* A module's records sit in blocks of their own. */
			if (!within_module_any(rec->ip, mod))
				break;
			cond_resched();
			// A site that is not at a function's start is left with FTRACE_FL_DISABLED as its only
			// flag and is passed over from then on.
			if (!test_for_valid_rec(rec)) {
				rec->flags = FTRACE_FL_DISABLED;
				continue;
			}
			// This does for one module what registration does for the whole table: it counts the
			// ops that already select each record, so a client that traces every function gets the
			// module's functions too.
			if (ftrace_start_up) {
				struct ftrace_ops *ops, *only = nullptr;

				do_for_each_ftrace_op(ops, ftrace_ops_list) {
					if (ops == &ftrace_list_end || !ops_references_ip(ops, rec->ip))
						continue;
					// Clients that must own a function alone are not attached to a module that
					// comes later.
					if (WARN_ON_ONCE(ops->flags & (FTRACE_OPS_FL_DIRECT | FTRACE_OPS_FL_IPMODIFY)))
						continue;
					cnt++;
					only = ops;
					if (ops->flags & FTRACE_OPS_FL_SAVE_REGS)
						rec->flags |= FTRACE_FL_REGS;
				}
				while_for_each_ftrace_op(ops);
				if (cnt == 1 && only->trampoline)
					rec->flags |= FTRACE_FL_TRAMP;
				else
					rec->flags &= ~FTRACE_FL_TRAMP;
			}
			rec->flags &= ~FTRACE_FL_DISABLED;
			rec->flags += (unsigned long)cnt;
			if (cnt) {
				int failed = __ftrace_replace_code(rec, true);

				if (failed) {
					ftrace_bug(failed, rec);
					// Leaves by way of out_loop, as the patch bracket opened above has to be
					// closed.
					goto out_loop;
				}
			}
		}
	}
out_loop:
	if (ftrace_start_up)
		ftrace_arch_code_modify_post_process();
out_unlock:
	mutex_unlock(&ftrace_lock);
	// Runs after ftrace_lock is dropped, since filter changes take regex_lock before ftrace_lock.
	ftrace_replay_mod_lists(mod);
}

/* Entries for addresses that are gone are kept but can never match. */
static void clear_hash_ip(struct ftrace_hash *hash, unsigned long ip)
{
	struct ftrace_func_entry *entry;

	if (ftrace_hash_empty(hash))
		return;
	entry = ftrace_lookup_ip(hash, ip);
	if (entry)
		entry->ip = 0;
}

// Must be called without ftrace_lock, because the regex_lock taken here comes before it in the
// lock order.
static void clear_instance_hashes(struct ftrace_page *pg)
{
	struct trace_array *tr;

	mutex_lock(&trace_types_lock);
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		struct ftrace_ops *ops = tr->ops;

		if (!ops || !ops->func_hash)
			continue;
		mutex_lock(&ops->func_hash->regex_lock);
		for (int i = 0; i < pg->index; i++) {
			clear_hash_ip(ops->func_hash->filter_hash, pg->records[i].ip);
			clear_hash_ip(ops->func_hash->notrace_hash, pg->records[i].ip);
		}
		mutex_unlock(&ops->func_hash->regex_lock);
	}
	mutex_unlock(&trace_types_lock);
}

/* The module is going: its blocks leave the chain. */
void ftrace_release_mod(struct module *mod)
{
	struct ftrace_page *pg, *prev = nullptr, *next, *gone = nullptr;
	struct ftrace_mod_map *map, *map_n;

	mutex_lock(&ftrace_lock);
	list_for_each_entry_safe(map, map_n, &ftrace_mod_maps, list) {
		if (map->mod != mod)
			continue;
		list_del_rcu(&map->list);
		call_rcu(&map->rcu, free_ftrace_mod_map_rcu);
		break;
	}
	if (ftrace_disabled)
		goto out_unlock;
	for (pg = ftrace_pages_start; pg; pg = next) {
		next = pg->next;
		// One record stands for the whole block, as a module's records have blocks to themselves.
		if (!pg->index || !within_module_any(pg->records[0].ip, mod)) {
			prev = pg;
			continue;
		}
		// The first block is the kernel's own. Since a module's block cannot come first, prev is
		// not null below.
		if (WARN_ON(pg == ftrace_pages_start))
			goto out_unlock;
		if (pg == ftrace_pages)
			ftrace_pages = prev;
		prev->next = next;
		ftrace_update_tot_cnt -= (unsigned long)pg->index;
		pg->next = gone;
		gone = pg;
	}
out_unlock:
	mutex_unlock(&ftrace_lock);
	if (!gone)
		return;
	synchronize_rcu();
	for (pg = gone; pg; pg = pg->next) {
		// Filters of the instances may still name the module's addresses; they are cleared so that
		// another module loaded at the same place is not selected by them.
		clear_instance_hashes(pg);
		ftrace_number_of_pages -= 1UL << pg->order;
		ftrace_number_of_groups--;
	}
	ftrace_free_pages(gone);
}

/* --- symbols outside the normal tables --- */

int ftrace_mod_address_lookup(unsigned long addr, unsigned long *size, unsigned long *off, char **modname,
			      const unsigned char **modbuildid, char *sym)
{
	struct ftrace_mod_map *map;
	struct ftrace_mod_func *f;
	int ret = 0;

	// Disabled preemption serves as the RCU read side that call_rcu waits for before a map is
	// freed.
	preempt_disable();
	list_for_each_entry_rcu(map, &ftrace_mod_maps, list) {
		list_for_each_entry_rcu(f, &map->funcs, list) {
			if (addr < f->ip || addr >= f->ip + f->size)
				continue;
			if (size)
				*size = f->size;
			if (off)
				*off = addr - f->ip;
			if (modname)
				*modname = map->mod->name;
			if (modbuildid)
				*modbuildid = nullptr;
			strscpy(sym, f->name, KSYM_NAME_LEN);
			ret = (int)strlen(sym);
			goto out;
		}
	}
out:
	preempt_enable();
	return ret;
}

/* Numbered from 0: the kept module init functions, then one
 * "ftrace_trampoline" per client copy of a trampoline. */
int ftrace_mod_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
			   int *exported)
{
	struct ftrace_mod_map *map;
	struct ftrace_mod_func *f;
	struct ftrace_ops *op;
	int ret = -ERANGE;

	preempt_disable();
	list_for_each_entry_rcu(map, &ftrace_mod_maps, list) {
		// Whole maps are skipped by their count. With maps of 3 and 2 functions, number 4 becomes
		// 1 and names the second function of the second map, while 5 gets through both as 0 and
		// names the first trampoline.
		if (symnum >= map->num_funcs) {
			symnum -= map->num_funcs;
			continue;
		}
		list_for_each_entry_rcu(f, &map->funcs, list) {
			if (symnum--)
				continue;
			*value = f->ip;
			*type = 'T';
			strscpy(name, f->name, KSYM_NAME_LEN);
			strscpy(module_name, map->mod->name, KSYM_MODULE_NAME_LEN);
			*exported = 1;
			ret = 0;
			goto out;
		}
	}
	for (op = READ_ONCE(ftrace_ops_list); op && op != &ftrace_list_end; op = READ_ONCE(op->next)) {
		// symnum counts down only for ops with an allocated trampoline of their own, because for
		// others the earlier tests decide the condition first.
		if (!op->trampoline || !(op->flags & FTRACE_OPS_FL_ALLOC_TRAMP) || symnum--)
			continue;
		*value = op->trampoline;
		*type = 't';
		strscpy(name, "ftrace_trampoline", KSYM_NAME_LEN);
		strscpy(module_name, "__builtin__ftrace", KSYM_MODULE_NAME_LEN);
		*exported = 0;
		ret = 0;
		break;
	}
out:
	preempt_enable();
	return ret;
}

} // extern "C"
