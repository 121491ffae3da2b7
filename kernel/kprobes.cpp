// The kprobes core: the table of probed addresses, the rules that decide
// whether an address may be probed, several probes on one address sharing
// an aggregate, arming and disarming (a breakpoint, or the function's
// call site through the function tracer), return probes, the reaction to
// code going away, the global switch, the jump optimiser and the debugfs
// files.
#include <korvu/bug.h>
#include <korvu/cpu.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpumask.h>
#include <korvu/debugfs.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/execmem.h>
#include <korvu/export.h>
#include <korvu/extable.h>
#include <korvu/fs.h>
#include <korvu/ftrace.h>
#include <korvu/init.h>
#include <korvu/jump_label.h>
#include <korvu/kallsyms.h>
#include <korvu/kdebug.h>
#include <korvu/kprobes.h>
#include <korvu/kstrtox.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/notifier.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/rethook.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/static_call.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/uaccess.h>
#include <korvu/workqueue.h>
#include <arch/insn.h>
#include <arch/sections.h>
#include <arch/set_memory.h>
#include <arch/text-patching.h>

#undef pr_fmt
#define pr_fmt(fmt) "kprobes: " fmt

extern "C" {

// The probe being handled on this processor; kprobe_busy_begin puts a dummy here so that the
// processor looks occupied.
DEFINE_PER_CPU(struct kprobe *, current_kprobe);
DEFINE_PER_CPU(struct kprobe_ctlblk, kprobe_ctlblk);
static DEFINE_PER_CPU(struct kprobe *, kprobe_instance);

// Hash chains of probed addresses. An address is represented by one owner, either a lone probe or
// an aggregate whose list holds the probes. Changes are made under kprobe_mutex, and the RCU list
// calls let lookups run without it.
static struct hlist_head kprobe_table[KPROBE_TABLE_SIZE];
DEFINE_MUTEX(kprobe_mutex);
LIST_HEAD(kprobe_blacklist);
bool kprobes_all_disarmed;
// Set by kprobe_ftrace_kill and not cleared here; from then on disarming a call-site probe returns
// 0 without calling the tracer.
bool kprobe_ftrace_disabled;

// Armed probes on each of the two ops below. The step from 0 to 1 registers the ops and the step
// from 1 to 0 unregisters it.
static int kprobe_ftrace_enabled, kprobe_ipmodify_enabled;
static struct ftrace_ops kprobe_ftrace_ops = {
	.func = kprobe_ftrace_handler,
	.flags = FTRACE_OPS_FL_SAVE_REGS | FTRACE_OPS_FL_RECURSION,
};
// Used for probes with a post handler; the others go on kprobe_ftrace_ops. The choice is made anew
// at arm and at disarm time, so post_handler must not change in between.
static struct ftrace_ops kprobe_ipmodify_ops = {
	.func = kprobe_ftrace_handler,
	.flags = FTRACE_OPS_FL_SAVE_REGS | FTRACE_OPS_FL_IPMODIFY | FTRACE_OPS_FL_RECURSION,
};

// Dummy for busy sections. Its address is get_kprobe itself, which is marked NOKPROBE, so it
// cannot be mistaken for a registered probe.
static struct kprobe kprobe_busy = {.addr = (u8 *)get_kprobe};

// Keeps the top KPROBE_HASH_BITS bits of the wrapped 64-bit product; with 6 bits, for example, the
// shift is 58 and the index runs from 0 to 63.
static unsigned int kprobe_hash(const void *addr)
{
	return (unsigned int)(((unsigned long)addr * 0x61C8864680B583EBUL) >> (64 - KPROBE_HASH_BITS));
}

// --- instruction slots ---

static void *alloc_insn_page(void)
{
	void *page = execmem_alloc(EXECMEM_KPROBES, PAGE_SIZE);

	// The page is made read-only and executable before anyone gets a slot from it, so slots cannot
	// be filled with plain stores.
	if (page)
		set_memory_rox((unsigned long)page, 1);
	return page;
}

static void free_insn_page(void *page) { execmem_free(page); }

struct kprobe_insn_cache kprobe_insn_slots = {
	.mutex = __MUTEX_INITIALIZER(kprobe_insn_slots.mutex),
	.alloc = alloc_insn_page,
	.free = free_insn_page,
	.sym = "kprobe_insn_page",
	.pages = LIST_HEAD_INIT(kprobe_insn_slots.pages),
	.insn_size = MAX_INSN_SIZE,
	.nr_garbage = 0,
};

// Detour buffers; their size is set at start-up.
struct kprobe_insn_cache kprobe_optinsn_slots = {
	.mutex = __MUTEX_INITIALIZER(kprobe_optinsn_slots.mutex),
	.alloc = alloc_insn_page,
	.free = free_insn_page,
	.sym = "kprobe_optinsn_page",
	.pages = LIST_HEAD_INIT(kprobe_optinsn_slots.pages),
	.insn_size = 0,
	.nr_garbage = 0,
};

// Whole slots only: a 4096-byte page with 16-byte slots holds 256. This divides by insn_size,
// which is 0 for the detour cache until init_kprobes sets it, so that cache must not be used
// earlier.
static int slots_per_page(struct kprobe_insn_cache *c) { return (int)(PAGE_SIZE / c->insn_size); }

static int collect_garbage_slots(struct kprobe_insn_cache *c);

// Looks for a slot in three steps: a clean one in an existing page, then one won back from dirty
// slots, then the first slot of a new page. Returns null when memory runs out. It can sleep, so it
// is not for use from a probe handler.
void *__get_insn_slot(struct kprobe_insn_cache *c)
{
	struct kprobe_insn_page *kip;
	void *slot = nullptr;

	mutex_lock(&c->mutex);
retry:
	rcu_read_lock();
	list_for_each_entry_rcu(kip, &c->pages, list) {
		// Dirty slots still count in nused, so a page filled with used and dirty slots is passed
		// over until garbage collection cleans it.
		if (kip->nused < slots_per_page(c)) {
			for (int i = 0; i < slots_per_page(c); i++) {
				if (kip->slot_used[i] == SLOT_CLEAN) {
					kip->slot_used[i] = SLOT_USED;
					kip->nused++;
					slot = kip->insns + i * c->insn_size;
					rcu_read_unlock();
					goto out;
				}
			}
			// The count said there was room: it was wrong.
			kip->nused = slots_per_page(c);
			WARN_ON(1);
		}
	}
	rcu_read_unlock();
	// Collection resets nr_garbage to 0 while the mutex is held, so this retry happens at most
	// once before a new page is allocated.
	if (c->nr_garbage && collect_garbage_slots(c) == 0)
		goto retry;

	// The slot states follow the structure, one byte for each slot.
	kip = (struct kprobe_insn_page *)kmalloc(sizeof(*kip) + (size_t)slots_per_page(c), GFP_KERNEL);
	if (!kip)
		goto out;
	kip->insns = (u8 *)c->alloc();
	if (!kip->insns) {
		kfree(kip);
		goto out;
	}
	INIT_LIST_HEAD(&kip->list);
	memset(kip->slot_used, SLOT_CLEAN, (size_t)slots_per_page(c));
	kip->slot_used[0] = SLOT_USED;
	kip->nused = 1;
	kip->ngarbage = 0;
	kip->cache = c;
	// Published only once its fields are filled in, because __is_insn_slot_addr and
	// kprobe_get_kallsym walk the list without the mutex.
	list_add_rcu(&kip->list, &c->pages);
	slot = kip->insns;
out:
	mutex_unlock(&c->mutex);
	return slot;
}

// Returns true when the page went with the slot.
static bool collect_one_slot(struct kprobe_insn_page *kip, int idx)
{
	// The result is true for every page that became empty, including the last one that is kept.
	// Either way no dirty slot is left in it, so the caller can stop scanning.
	kip->slot_used[idx] = SLOT_CLEAN;
	kip->nused--;
	if (kip->nused != 0)
		return false;
	// The last page of a cache stays for the next probe.
	if (!list_is_singular(&kip->list)) {
		// Lockless walkers may still be looking at this page, so it is unlinked first and freed
		// only after a grace period. The cache pointer is read from kip, hence kip itself goes
		// last.
		list_del_rcu(&kip->list);
		synchronize_rcu();
		kip->cache->free(kip->insns);
		kfree(kip);
	}
	return true;
}

static int collect_garbage_slots(struct kprobe_insn_cache *c)
{
	struct kprobe_insn_page *kip, *next;

	// No processor can still be running a dirty slot after this.
	synchronize_rcu();
	// The safe form is needed because collect_one_slot may free kip during the walk.
	list_for_each_entry_safe(kip, next, &c->pages, list) {
		if (kip->ngarbage == 0)
			continue;
		// Cleared before the loop, as kip may no longer exist after it.
		kip->ngarbage = 0;
		for (int i = 0; i < slots_per_page(c); i++) {
			if (kip->slot_used[i] == SLOT_DIRTY && collect_one_slot(kip, i))
				break;
		}
	}
	c->nr_garbage = 0;
	return 0;
}

// Gives a slot back. A nonzero dirty means that a processor may still be executing in it, so it is
// only marked and becomes usable after the grace period in collect_garbage_slots. A clean slot is
// reusable at once.
void __free_insn_slot(struct kprobe_insn_cache *c, u8 *slot, int dirty)
{
	struct kprobe_insn_page *kip;
	long idx;

	mutex_lock(&c->mutex);
	rcu_read_lock();
	list_for_each_entry_rcu(kip, &c->pages, list) {
		// Offset divided by slot size: 48 bytes into a page of 16-byte slots is slot 3. The
		// separate test against the page start is needed because division rounds towards zero, so
		// a slot 8 bytes before the page would also give index 0.
		idx = (slot - kip->insns) / (long)c->insn_size;
		if (slot >= kip->insns && idx < slots_per_page(c))
			goto found;
	}
	rcu_read_unlock();
	WARN_ON(1);
	mutex_unlock(&c->mutex);
	return;
found:
	// kip stays valid after this because pages are freed only with c->mutex held, and it is held
	// here.
	rcu_read_unlock();
	WARN_ON(kip->slot_used[idx] != SLOT_USED);
	if (dirty) {
		kip->slot_used[idx] = SLOT_DIRTY;
		kip->ngarbage++;
		// Dirty slots are gathered so that one grace period serves many of them: with 256 slots to
		// a page, the 257th dirty slot starts a collection.
		if (++c->nr_garbage > slots_per_page(c))
			collect_garbage_slots(c);
	} else {
		collect_one_slot(kip, (int)idx);
	}
	mutex_unlock(&c->mutex);
}

bool __is_insn_slot_addr(struct kprobe_insn_cache *c, unsigned long addr)
{
	struct kprobe_insn_page *kip;
	bool ret = false;

	rcu_read_lock();
	list_for_each_entry_rcu(kip, &c->pages, list) {
		if (addr >= (unsigned long)kip->insns && addr < (unsigned long)kip->insns + PAGE_SIZE) {
			ret = true;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

// Both figures are taken under the mutex and so belong to the same moment. The used count includes
// dirty slots that are not yet collected.
void kprobe_insn_cache_counts(struct kprobe_insn_cache *c, int *pages, int *used)
{
	struct kprobe_insn_page *kip;

	*pages = *used = 0;
	mutex_lock(&c->mutex);
	list_for_each_entry(kip, &c->pages, list) {
		(*pages)++;
		*used += kip->nused;
	}
	mutex_unlock(&c->mutex);
}

// Presents each page of the instruction slot cache as one symbol. symnum is counted down along the
// list, so 2 passes two pages and answers with the third; past the last page the result is
// -ERANGE.
int kprobe_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *sym)
{
	struct kprobe_insn_page *kip;
	int ret = -ERANGE;

	rcu_read_lock();
	list_for_each_entry_rcu(kip, &kprobe_insn_slots.pages, list) {
		if (symnum-- == 0) {
			*value = (unsigned long)kip->insns;
			*type = 't';
			strscpy(sym, kprobe_insn_slots.sym, KSYM_NAME_LEN);
			ret = 0;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

// --- the table ---

struct kprobe *get_kprobe(void *addr)
{
	// Finds the owner of an address, not a particular probe on it. The caller must hold
	// kprobe_mutex or have preemption disabled, and may use the result only as long as that lasts.
	struct hlist_head *head = &kprobe_table[kprobe_hash(addr)];
	struct kprobe *p;

	hlist_for_each_entry_rcu(p, head, hlist) {
		if (p->addr == addr)
			return p;
	}
	return nullptr;
}
NOKPROBE_SYMBOL(get_kprobe)

static int aggr_pre_handler(struct kprobe *p, struct pt_regs *regs);

// An aggregate is recognised by its pre-handler alone. Only an aggregate is embedded in an
// optimized_kprobe, so this test must come before to_optprobe is applied to a probe that may be a
// lone one.
static inline bool kprobe_aggrprobe(const struct kprobe *p) { return p->pre_handler == aggr_pre_handler; }

// An aggregate whose children are all gone, waiting to be freed.
static inline bool kprobe_unused(const struct kprobe *p)
{
	return kprobe_aggrprobe(p) && kprobe_disabled(p) && list_empty(&p->list);
}

static void set_kprobe_instance(struct kprobe *kp) { __this_cpu_write(kprobe_instance, kp); }

static int aggr_pre_handler(struct kprobe *p, struct pt_regs *regs)
{
	struct kprobe *kp;

	// Children run in list order and disabled ones are skipped. A nonzero result from a child ends
	// the walk and is passed on as 1, so the children after it do not see this hit.
	list_for_each_entry_rcu(kp, &p->list, list) {
		if (kp->pre_handler && !kprobe_disabled(kp)) {
			set_kprobe_instance(kp);
			if (kp->pre_handler(kp, regs))
				return 1;
		}
		set_kprobe_instance(nullptr);
	}
	return 0;
}
NOKPROBE_SYMBOL(aggr_pre_handler)

static void aggr_post_handler(struct kprobe *p, struct pt_regs *regs, unsigned long flags)
{
	struct kprobe *kp;

	list_for_each_entry_rcu(kp, &p->list, list) {
		if (kp->post_handler && !kprobe_disabled(kp)) {
			set_kprobe_instance(kp);
			kp->post_handler(kp, regs, flags);
			set_kprobe_instance(nullptr);
		}
	}
}
NOKPROBE_SYMBOL(aggr_post_handler)

void kprobes_inc_nmissed_count(struct kprobe *p)
{
	struct kprobe *kp;

	// A missed hit on an aggregate is charged to each child, since the children are what users
	// registered; the aggregate's own counter stays as it is.
	if (!kprobe_aggrprobe(p)) {
		p->nmissed++;
	} else {
		list_for_each_entry_rcu(kp, &p->list, list)
			kp->nmissed++;
	}
}
NOKPROBE_SYMBOL(kprobes_inc_nmissed_count)

void kprobe_busy_begin(void)
{
	// Preemption goes off first so that the per-processor writes and the matching kprobe_busy_end
	// happen on the same processor.
	preempt_disable();
	__this_cpu_write(current_kprobe, &kprobe_busy);
	get_kprobe_ctlblk()->kprobe_status = KPROBE_STATUS_ACTIVE;
}

void kprobe_busy_end(void)
{
	// Writes null instead of restoring an earlier value, so a busy section must not be opened
	// inside another one or inside a running handler.
	__this_cpu_write(current_kprobe, nullptr);
	preempt_enable();
}

void kprobe_ftrace_kill(void) { kprobe_ftrace_disabled = true; }

void dump_kprobe(struct kprobe *kp)
{
	pr_err("Dump kprobe:\n.symbol_name = %s, .offset = %x, .addr = %pS\n", kp->symbol_name, kp->offset,
	       kp->addr);
}
NOKPROBE_SYMBOL(dump_kprobe)

u8 *kprobe_lookup_name(const char *name, unsigned int offset) { return (u8 *)kallsyms_lookup_name(name); }
EXPORT_SYMBOL_GPL(kprobe_lookup_name);

// --- the jump optimiser ---
//
// An aggregate on a site that can take a jump has its breakpoint replaced
// by a jump into a detour buffer. Writing and removing jumps is batched on
// a delayed work item: before a jump goes in, every task must have passed
// a voluntary schedule point so that none is preempted inside the bytes
// the jump overwrites.

bool kprobes_allow_optimization;
// Exchange variable for the sysctl; the state that counts is kprobes_allow_optimization, from
// which the handler refreshes it on each access.
int sysctl_kprobes_optimization;
static DEFINE_MUTEX(kprobe_sysctl_mutex);
// An aggregate's list link puts it on at most one of these three lists. On optimizing_list its
// jump is not yet written, on unoptimizing_list the jump is still in place, and on freeing_list it
// has been removed. An empty link together with KPROBE_OPTIMIZED means that the jump is in place
// and nothing is pending.
static LIST_HEAD(optimizing_list);
static LIST_HEAD(unoptimizing_list);
static LIST_HEAD(freeing_list);
static void kprobe_optimizer(struct work_struct *work);
static DECLARE_DELAYED_WORK(optimizing_work, kprobe_optimizer);
#define OPTIMIZE_DELAY 5

static void free_aggr_kprobe(struct kprobe *p);
static struct kprobe *alloc_aggr_kprobe(struct kprobe *p);
static void init_aggr_kprobe(struct kprobe *ap, struct kprobe *p);

// Valid only for aggregates: a lone probe is the caller's own structure and has no
// optimized_kprobe around it.
static inline struct optimized_kprobe *to_optprobe(struct kprobe *p)
{
	return container_of(p, struct optimized_kprobe, kp);
}

// An aggregate whose detour is prepared.
static bool kprobe_optready(struct kprobe *p)
{
	return kprobe_aggrprobe(p) && to_optprobe(p)->optinsn.size;
}

static bool kprobe_optimized(struct kprobe *p) { return p->flags & KPROBE_OPTIMIZED; }

bool kprobe_disarmed(struct kprobe *p)
{
	// For an aggregate the disabled flag is not enough. While it is still queued, a jump may
	// remain in the code, so it counts as disarmed only once its list link is empty too.
	if (!kprobe_aggrprobe(p))
		return kprobe_disabled(p);
	return kprobe_disabled(p) && list_empty(&to_optprobe(p)->list);
}

// Optimised, with its jump still to be written or removed.
static bool kprobe_queued(struct kprobe *p)
{
	return kprobe_aggrprobe(p) && kprobe_optimized(p) && !list_empty(&to_optprobe(p)->list);
}

static bool optprobe_queued_unopt(struct optimized_kprobe *op)
{
	// The link of an entry does not tell which list it is on, so the list has to be searched.
	struct optimized_kprobe *pos;

	list_for_each_entry(pos, &unoptimizing_list, list)
		if (pos == op)
			return true;
	return false;
}

bool optprobe_jump_written(struct optimized_kprobe *op)
{
	// KPROBE_OPTIMIZED is set as soon as the jump is queued, so the flag alone proves nothing.
	// With the flag set, an empty link or a place on unoptimizing_list means written; a place on
	// optimizing_list means not yet.
	return kprobe_optimized(&op->kp) && (list_empty(&op->list) || optprobe_queued_unopt(op));
}

void opt_pre_handler(struct kprobe *p, struct pt_regs *regs)
{
	struct kprobe *kp;

	// Unlike aggr_pre_handler, this ignores the children's results: a nonzero return neither stops
	// the walk nor reaches the detour.
	list_for_each_entry_rcu(kp, &p->list, list) {
		if (kp->pre_handler && !kprobe_disabled(kp)) {
			set_kprobe_instance(kp);
			kp->pre_handler(kp, regs);
		}
		set_kprobe_instance(nullptr);
	}
}
NOKPROBE_SYMBOL(opt_pre_handler)

// The optimised aggregate whose replaced bytes hold addr, if any.
struct kprobe *get_optimized_kprobe(kprobe_opcode_t *addr)
{
	struct kprobe *p = nullptr;

	// Starts one byte back, so a probe at addr itself is not reported. The search ends at the
	// nearest earlier probe even if that one proves unsuitable. The detour only has to be
	// prepared; the jump need not be written, which lets __disarm_kprobe find aggregates that may
	// now take one.
	for (int i = 1; !p && i < MAX_OPTIMIZED_LENGTH; i++)
		p = get_kprobe(addr - i);
	if (p && kprobe_optready(p) && arch_within_optimized_kprobe(to_optprobe(p), addr))
		return p;
	return nullptr;
}

// Scheduling work that is already pending changes nothing, so requests that arrive within the
// delay share one run.
static void kick_kprobe_optimizer(void) { schedule_delayed_work(&optimizing_work, OPTIMIZE_DELAY); }

// Removes the jumps queued for it; the disabled ones get their first byte
// back, and the unused ones leave the table.
static void do_unoptimize_kprobes(void)
{
	struct optimized_kprobe *op, *tmp;

	if (!list_empty(&unoptimizing_list))
		arch_unoptimize_kprobes(&unoptimizing_list, &freeing_list);
	list_for_each_entry_safe(op, tmp, &freeing_list, list) {
		// Entries on freeing_list have lost their jump, which leaves the breakpoint. It is taken
		// out too if the probe was disabled meanwhile, unless the code is gone and must not be
		// written.
		op->kp.flags &= ~KPROBE_OPTIMIZED;
		if (kprobe_disabled(&op->kp) && !kprobe_gone(&op->kp))
			arch_disarm_kprobe(&op->kp);
		// An unused aggregate can no longer be looked up after this but keeps its place on
		// freeing_list, where do_free_cleaned_kprobes picks it up after the grace period. The
		// others leave the list and live on.
		if (kprobe_unused(&op->kp))
			hlist_del_rcu(&op->kp.hlist);
		else
			list_del_init(&op->list);
	}
}

static void do_optimize_kprobes(void)
{
	// Both switches are checked again here because they may have changed between queueing and this
	// run.
	if (kprobes_all_disarmed || !kprobes_allow_optimization || list_empty(&optimizing_list))
		return;
	arch_optimize_kprobes(&optimizing_list);
}

static void do_free_cleaned_kprobes(void)
{
	struct optimized_kprobe *op, *tmp;

	list_for_each_entry_safe(op, tmp, &freeing_list, list) {
		list_del_init(&op->list);
		// Someone took it back meanwhile: it stays in the table.
		if (WARN_ON_ONCE(!kprobe_unused(&op->kp)))
			continue;
		free_aggr_kprobe(&op->kp);
	}
}

// One batch of the work item. Jumps are removed first, then comes the wait, and only then are new
// jumps written and unused aggregates freed, as both rely on that wait. Locks are taken in the
// order kprobe_mutex, cpus_read_lock, text_mutex.
static void kprobe_optimizer(struct work_struct *work)
{
	mutex_lock(&kprobe_mutex);
	cpus_read_lock();
	mutex_lock(&text_mutex);
	do_unoptimize_kprobes();
	// No task may still be preempted inside bytes about to be
	// overwritten, or in a buffer about to be freed.
	synchronize_rcu_tasks();
	do_optimize_kprobes();
	do_free_cleaned_kprobes();
	mutex_unlock(&text_mutex);
	cpus_read_unlock();
	// Entries that could not be handled this time stay queued and get another run.
	if (!list_empty(&optimizing_list) || !list_empty(&unoptimizing_list))
		kick_kprobe_optimizer();
	mutex_unlock(&kprobe_mutex);
}

void wait_for_kprobe_optimizer(void)
{
	// The mutex is dropped around the flush because the work item takes it; flushing with it held
	// would deadlock. Callers must not hold it either.
	mutex_lock(&kprobe_mutex);
	while (!list_empty(&optimizing_list) || !list_empty(&unoptimizing_list)) {
		mutex_unlock(&kprobe_mutex);
		flush_delayed_work(&optimizing_work);
		cpu_relax();
		mutex_lock(&kprobe_mutex);
	}
	mutex_unlock(&kprobe_mutex);
}

void optimize_kprobe(struct kprobe *p)
{
	struct optimized_kprobe *op;

	lockdep_assert_held(&kprobe_mutex);
	// A lone probe fails kprobe_optready, so callers may pass in any registered probe and simply
	// get no effect.
	if (!kprobe_optready(p) || !kprobes_allow_optimization || kprobe_disabled(p) || kprobes_all_disarmed)
		return;
	// A post handler needs the instruction stepped.
	if (p->post_handler)
		return;
	op = to_optprobe(p);
	// The architecture code has a veto; the probe then keeps its breakpoint, and a later call may
	// try again.
	if (arch_check_optimized_kprobe(op) < 0)
		return;
	if (kprobe_optimized(p)) {
		// Waiting to lose its jump: it simply keeps it.
		if (optprobe_queued_unopt(op))
			list_del_init(&op->list);
		return;
	}
	// Set when the jump is queued, not when it is written; unoptimize_kprobe clears it if the
	// request is withdrawn before the work item runs.
	p->flags |= KPROBE_OPTIMIZED;
	if (WARN_ON_ONCE(!list_empty(&op->list)))
		return;
	list_add(&op->list, &optimizing_list);
	kick_kprobe_optimizer();
}

static void force_unoptimize_kprobe(struct optimized_kprobe *op)
{
	lockdep_assert_cpus_held();
	// Takes the jump out at once instead of queueing it. The callers that reach this with force
	// also hold text_mutex.
	arch_unoptimize_kprobe(op);
	op->kp.flags &= ~KPROBE_OPTIMIZED;
}

// What happens depends on how far the jump has got: not yet written, it is just dequeued; written,
// it is removed at once with force or queued without; already queued for removal, only force has
// something to do.
void unoptimize_kprobe(struct kprobe *p, bool force)
{
	struct optimized_kprobe *op;

	// An aggregate that is already flagged disabled and not queued returns here, so callers must
	// set KPROBE_DISABLED only after disarming.
	if (!kprobe_aggrprobe(p) || kprobe_disarmed(p) || !kprobe_optimized(p))
		return;
	op = to_optprobe(p);
	if (!list_empty(&op->list)) {
		if (optprobe_queued_unopt(op)) {
			if (force) {
				force_unoptimize_kprobe(op);
				// The jump is gone, but the work item still has to remove the breakpoint of a
				// disabled aggregate and free an unused one, so the entry moves on and is not
				// dropped.
				list_move(&op->list, &freeing_list);
			}
		} else {
			// The jump was never written.
			list_del_init(&op->list);
			p->flags &= ~KPROBE_OPTIMIZED;
		}
		return;
	}
	if (force) {
		force_unoptimize_kprobe(op);
	} else {
		// KPROBE_OPTIMIZED stays set until the work item has removed the jump, which is what makes
		// kprobe_queued true in between.
		list_add(&op->list, &unoptimizing_list);
		kick_kprobe_optimizer();
	}
}

// An unused aggregate still waiting to lose its jump is taken back.
static int reuse_unused_kprobe(struct kprobe *ap)
{
	// Its breakpoint or jump was never taken out, so clearing the flag is enough to make it live
	// again. optimize_kprobe then takes it off unoptimizing_list.
	ap->flags &= ~KPROBE_DISABLED;
	if (!kprobe_optready(ap))
		return -EINVAL;
	optimize_kprobe(ap);
	return 0;
}

// Code about to be freed: nothing is written to it.
static void kill_optimized_kprobe(struct kprobe *p)
{
	struct optimized_kprobe *op = to_optprobe(p);

	// An unused aggregate waiting to lose its jump goes to freeing_list, as the work item is what
	// will free it. In the other cases it is only dequeued, since no jump may be written or
	// removed any more.
	if (!list_empty(&op->list)) {
		if (kprobe_unused(p) && optprobe_queued_unopt(op))
			list_move(&op->list, &freeing_list);
		else
			list_del_init(&op->list);
	}
	p->flags &= ~KPROBE_OPTIMIZED;
	arch_remove_optimized_kprobe(op);
}

// Wraps a new breakpoint probe in an aggregate when its site can take a
// jump; failing that it stays as it is.
static void try_to_optimize_kprobe(struct kprobe *p)
{
	struct optimized_kprobe *op;
	struct kprobe *ap;

	// A probe on the function tracer has no breakpoint that a jump could replace.
	if (kprobe_ftrace(p))
		return;
	cpus_read_lock();
	jump_label_lock();
	mutex_lock(&text_mutex);
	ap = alloc_aggr_kprobe(p);
	if (!ap)
		goto out;
	op = to_optprobe(ap);
	// Size 0 means that no detour could be built. The aggregate is not in the table yet, so it can
	// be freed directly and p remains a lone probe.
	if (!op->optinsn.size) {
		arch_remove_optimized_kprobe(op);
		kfree(op);
		goto out;
	}
	// From here on the table holds ap, and p is its only child.
	init_aggr_kprobe(ap, p);
	optimize_kprobe(ap);
out:
	mutex_unlock(&text_mutex);
	jump_label_unlock();
	cpus_read_unlock();
}

void optimize_all_kprobes(void)
{
	struct kprobe *p;

	mutex_lock(&kprobe_mutex);
	if (kprobes_allow_optimization)
		goto out;
	cpus_read_lock();
	// Set before the loop, because optimize_kprobe refuses to queue anything while it is false.
	kprobes_allow_optimization = true;
	for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++)
		hlist_for_each_entry(p, &kprobe_table[i], hlist)
			if (!kprobe_disabled(p))
				optimize_kprobe(p);
	cpus_read_unlock();
	pr_info("kprobe jump-optimization is enabled. All kprobes are optimized if possible.\n");
out:
	mutex_unlock(&kprobe_mutex);
}

static void unoptimize_all_kprobes(void)
{
	struct kprobe *p;

	mutex_lock(&kprobe_mutex);
	if (!kprobes_allow_optimization) {
		mutex_unlock(&kprobe_mutex);
		return;
	}
	cpus_read_lock();
	// Cleared first, so that nothing is queued again while the existing jumps are being withdrawn.
	kprobes_allow_optimization = false;
	for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++)
		hlist_for_each_entry(p, &kprobe_table[i], hlist)
			if (!kprobe_disabled(p))
				unoptimize_kprobe(p, false);
	cpus_read_unlock();
	mutex_unlock(&kprobe_mutex);
	// Called after the mutex is released, as the wait takes it itself. When it returns, the queued
	// jumps are out of the code.
	wait_for_kprobe_optimizer();
	pr_info("kprobe jump-optimization is disabled. All kprobes are based on software breakpoint.\n");
}

int proc_kprobes_optimization_handler(const struct ctl_table *table, int write, void *buffer, size_t *length,
				      loff_t *ppos)
{
	int ret;

	mutex_lock(&kprobe_sysctl_mutex);
	// Loading the true state first gives reads the right answer and makes the calls below harmless
	// after a read or a failed write: the value then equals the state, and both functions return
	// early.
	sysctl_kprobes_optimization = kprobes_allow_optimization ? 1 : 0;
	ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
	if (sysctl_kprobes_optimization)
		optimize_all_kprobes();
	else
		unoptimize_all_kprobes();
	mutex_unlock(&kprobe_sysctl_mutex);
	return ret;
}

static const struct ctl_table kprobe_sysctls[] = {
	{.procname = "kprobes-optimization", .data = &sysctl_kprobes_optimization, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_kprobes_optimization_handler, .extra1 = SYSCTL_ZERO,
	 .extra2 = SYSCTL_ONE},
};

// --- arming ---

static int __arm_kprobe_ftrace(struct kprobe *p, struct ftrace_ops *ops, int *cnt)
{
	int ret;

	lockdep_assert_held(&kprobe_mutex);
	// The address goes into the filter before the ops is registered, because a registered ops with
	// an empty filter would match every function.
	ret = ftrace_set_filter_ip(ops, (unsigned long)p->addr, 0, 0);
	if (ret)
		return ret;
	if (*cnt == 0) {
		ret = register_ftrace_function(ops);
		if (ret) {
			// Takes the address out again so that a failed registration leaves no trace; the count
			// has not been raised yet.
			ftrace_set_filter_ip(ops, (unsigned long)p->addr, 1, 0);
			return ret;
		}
	}
	(*cnt)++;
	return 0;
}

static int arm_kprobe_ftrace(struct kprobe *p)
{
	// disarm_kprobe_ftrace repeats this choice, so a probe is taken off the ops it was put on only
	// if post_handler is unchanged.
	bool ipmodify = p->post_handler != nullptr;

	return __arm_kprobe_ftrace(p, ipmodify ? &kprobe_ipmodify_ops : &kprobe_ftrace_ops,
				   ipmodify ? &kprobe_ipmodify_enabled : &kprobe_ftrace_enabled);
}

static int __disarm_kprobe_ftrace(struct kprobe *p, struct ftrace_ops *ops, int *cnt)
{
	int ret;

	lockdep_assert_held(&kprobe_mutex);
	if (kprobe_ftrace_disabled)
		return 0;
	// The last probe unregisters the ops before its address leaves the filter: an emptied filter
	// on a live ops would match every function. If unregistering fails, count and filter stay as
	// they were.
	if (*cnt == 1) {
		ret = unregister_ftrace_function(ops);
		if (WARN(ret < 0, "Failed to unregister kprobe-ftrace (error %d)\n", ret))
			return ret;
	}
	(*cnt)--;
	ret = ftrace_set_filter_ip(ops, (unsigned long)p->addr, 1, 0);
	WARN_ONCE(ret < 0, "Failed to disarm kprobe-ftrace at %pS (error %d)\n", p->addr, ret);
	return ret;
}

static int disarm_kprobe_ftrace(struct kprobe *p)
{
	bool ipmodify = p->post_handler != nullptr;

	return __disarm_kprobe_ftrace(p, ipmodify ? &kprobe_ipmodify_ops : &kprobe_ftrace_ops,
				      ipmodify ? &kprobe_ipmodify_enabled : &kprobe_ftrace_enabled);
}

static void __arm_kprobe(struct kprobe *p)
{
	struct kprobe *_p;

	lockdep_assert_held(&text_mutex);
	// A breakpoint inside another aggregate's jump needs that jump gone.
	_p = get_optimized_kprobe(p->addr);
	if (_p)
		unoptimize_kprobe(_p, true);
	// Still waiting to lose its jump: the jump, or the breakpoint under
	// it, is in place.
	if (!kprobe_queued(p))
		arch_arm_kprobe(p);
	// Has an effect only for an aggregate with a prepared detour; the breakpoint just written
	// serves until the work item puts the jump in.
	optimize_kprobe(p);
}

static void __disarm_kprobe(struct kprobe *p, bool reopt)
{
	struct kprobe *_p;

	lockdep_assert_held(&text_mutex);
	// With the global switch off, jumps are removed at once; otherwise the removal is queued.
	unoptimize_kprobe(p, kprobes_all_disarmed);
	// The jump is still in the code, so the breakpoint cannot be taken out yet.
	// do_unoptimize_kprobes does that later, provided the probe is marked disabled by then.
	if (kprobe_queued(p))
		return;
	arch_disarm_kprobe(p);
	// An aggregate whose replaced bytes held this breakpoint may take its
	// jump again.
	if (reopt) {
		_p = get_optimized_kprobe(p->addr);
		if (_p)
			optimize_kprobe(_p);
	}
}

static int arm_kprobe(struct kprobe *kp)
{
	// Only the tracer path can fail; for breakpoints the result is 0.
	if (kprobe_ftrace(kp))
		return arm_kprobe_ftrace(kp);
	cpus_read_lock();
	mutex_lock(&text_mutex);
	__arm_kprobe(kp);
	mutex_unlock(&text_mutex);
	cpus_read_unlock();
	return 0;
}

static int disarm_kprobe(struct kprobe *kp, bool reopt)
{
	if (kprobe_ftrace(kp))
		return disarm_kprobe_ftrace(kp);
	cpus_read_lock();
	mutex_lock(&text_mutex);
	__disarm_kprobe(kp, reopt);
	mutex_unlock(&text_mutex);
	cpus_read_unlock();
	return 0;
}

// --- the blacklist ---

int kprobe_add_ksym_blacklist(unsigned long entry)
{
	struct kprobe_blacklist_entry *ent;
	unsigned long offset = 0, size = 0;

	// Refuses an address outside kernel text or without a symbol. populate_kprobe_blacklist counts
	// on this being -EINVAL so that it can skip such entries.
	if (!kernel_text_address(entry) || !kallsyms_lookup_size_offset(entry, &size, &offset))
		return -EINVAL;
	ent = (struct kprobe_blacklist_entry *)kmalloc(sizeof(*ent), GFP_KERNEL);
	if (!ent)
		return -ENOMEM;
	ent->start_addr = entry;
	ent->end_addr = entry + size;
	INIT_LIST_HEAD(&ent->list);
	list_add_tail_rcu(&ent->list, &kprobe_blacklist);
	// The symbol size is returned so that kprobe_add_area_blacklist can step to the next symbol.
	return (int)size;
}

int kprobe_add_area_blacklist(unsigned long start, unsigned long end)
{
	unsigned long entry;
	int ret = 0;

	// Moves on by the size of the symbol just added: after one of 0x40 bytes at 0x1000 the next
	// lookup is at 0x1040. A size of 0 advances by one byte, which keeps the loop from standing
	// still.
	for (entry = start; entry < end; entry += ret ? (unsigned long)ret : 1) {
		ret = kprobe_add_ksym_blacklist(entry);
		if (ret < 0)
			return ret;
	}
	return 0;
}

static void kprobe_remove_area_blacklist(unsigned long start, unsigned long end)
{
	struct kprobe_blacklist_entry *ent, *n;

	list_for_each_entry_safe(ent, n, &kprobe_blacklist, list) {
		// An entry is judged by its start alone, so one that begins inside the range is removed
		// whole even if it ends beyond it.
		if (ent->start_addr < start || ent->start_addr >= end)
			continue;
		list_del_rcu(&ent->list);
		// Freed after a grace period because __within_kprobe_blacklist reads the list without
		// kprobe_mutex.
		kfree_rcu(ent, rcu);
	}
}

bool arch_within_kprobe_blacklist(unsigned long addr)
{
	return addr >= (unsigned long)__kprobes_text_start && addr < (unsigned long)__kprobes_text_end;
}

static bool __within_kprobe_blacklist(unsigned long addr)
{
	struct kprobe_blacklist_entry *ent;
	bool ret = false;

	if (arch_within_kprobe_blacklist(addr))
		return true;
	rcu_read_lock();
	list_for_each_entry_rcu(ent, &kprobe_blacklist, list) {
		if (addr >= ent->start_addr && addr < ent->end_addr) {
			ret = true;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

// foo.cold and foo.isra.0 are parts of foo: refused with it.
bool within_kprobe_blacklist(unsigned long addr)
{
	char symname[KSYM_NAME_LEN], *p;

	if (__within_kprobe_blacklist(addr))
		return true;
	// An address without a symbol has no parent function to check and counts as allowed.
	if (lookup_symbol_name(addr, symname) < 0)
		return false;
	// Cuts at the first dot, so "foo.isra.0" becomes "foo", and then checks the address of that
	// function. If no such symbol exists, the address is allowed.
	p = strchr(symname, '.');
	if (!p)
		return false;
	*p = '\0';
	addr = kallsyms_lookup_name(symname);
	if (addr)
		return __within_kprobe_blacklist(addr);
	return false;
}

static int populate_kprobe_blacklist(unsigned long *start, unsigned long *end)
{
	int ret;

	for (unsigned long *iter = start; iter < end; iter++) {
		ret = kprobe_add_ksym_blacklist(*iter);
		if (ret == -EINVAL)
			continue;
		if (ret < 0)
			return ret;
	}
	ret = kprobe_add_area_blacklist((unsigned long)__kprobes_text_start, (unsigned long)__kprobes_text_end);
	if (ret)
		return ret;
	return arch_populate_kprobe_blacklist();
}

// --- addresses ---

static u8 *_kprobe_addr(u8 *addr, const char *symbol_name, unsigned long offset, bool *on_func_entry)
{
	unsigned long size;

	*on_func_entry = false;
	// Exactly one of symbol name and address must be given; both or neither is refused.
	if ((symbol_name && addr) || (!symbol_name && !addr))
		return (u8 *)ERR_PTR(-EINVAL);
	if (symbol_name) {
		addr = kprobe_lookup_name(symbol_name, (unsigned int)offset);
		if (!addr)
			return (u8 *)ERR_PTR(-ENOENT);
	}
	addr += offset;
	// The lookup replaces offset with the distance from the start of the symbol that really holds
	// addr. If foo is 0x20 bytes long, foo+0x28 lands in what follows; when a symbol begins right
	// there, offset becomes 8.
	if (!kallsyms_lookup_size_offset((unsigned long)addr, &size, &offset))
		return (u8 *)ERR_PTR(-ENOENT);
	// The architecture gets the symbol start and the corrected offset. It may move the probe to
	// another address and decides whether that counts as the function's entry.
	addr = arch_adjust_kprobe_addr((unsigned long)addr - offset, offset, on_func_entry);
	if (!addr)
		return (u8 *)ERR_PTR(-EINVAL);
	return addr;
}

static u8 *kprobe_addr(struct kprobe *p)
{
	bool on_func_entry;

	return _kprobe_addr(p->addr, p->symbol_name, p->offset, &on_func_entry);
}

// Returns 0 when the place is a function entry and a negative error otherwise, so success must not
// be read as a truth value.
int kprobe_on_func_entry(u8 *addr, const char *sym, unsigned long offset)
{
	bool on_func_entry;
	u8 *kp_addr = _kprobe_addr(addr, sym, offset, &on_func_entry);

	if (IS_ERR(kp_addr))
		return (int)PTR_ERR(kp_addr);
	if (!on_func_entry)
		return -EINVAL;
	return 0;
}

// The owner of p's address in the table, when p is registered.
static struct kprobe *__get_valid_kprobe(struct kprobe *p)
{
	struct kprobe *ap, *list_p;

	lockdep_assert_held(&kprobe_mutex);
	// Another probe at the same address is not enough: p itself must be the owner or one of its
	// children. The result is p for a lone probe, the aggregate for a child and null for an
	// unregistered probe.
	ap = get_kprobe(p->addr);
	if (!ap)
		return nullptr;
	if (p != ap) {
		list_for_each_entry(list_p, &ap->list, list)
			if (list_p == p)
				return ap;
		return nullptr;
	}
	return ap;
}

static bool is_cfi_preamble_symbol(unsigned long addr)
{
	char symbuf[KSYM_NAME_LEN];

	if (lookup_symbol_name(addr, symbuf))
		return false;
	return !strncmp(symbuf, "__cfi_", 6) || !strncmp(symbuf, "__pfx_", 6);
}

static int check_kprobe_address_safe(struct kprobe *p, struct module **probed_mod)
{
	unsigned long addr = (unsigned long)p->addr;
	int ret = 0;

	// With preemption off, the module found below cannot be freed before try_module_get has pinned
	// it; the label lock keeps the jump label check stable.
	jump_label_lock();
	preempt_disable();
	*probed_mod = nullptr;
	if (!core_kernel_text(addr)) {
		*probed_mod = __module_text_address(addr);
		if (!*probed_mod) {
			ret = -EINVAL;
			goto out;
		}
	}
	// No gate page exists on this system: nothing more to refuse there.
	if (within_kprobe_blacklist(addr) || jump_label_text_reserved(p->addr, p->addr) ||
	    static_call_text_reserved(p->addr, p->addr) || find_bug(addr) || is_cfi_preamble_symbol(addr)) {
		ret = -EINVAL;
		goto out;
	}
	if (*probed_mod) {
		// A registered probe does not pin its module: the module
		// notifier follows its unloading.
		if (!try_module_get(*probed_mod)) {
			ret = -ENOENT;
			goto out;
		}
		// A module's init text may be probed only while the module is still coming up. The
		// reference is dropped here because register_kprobe releases nothing when this check
		// fails.
		if (within_module_init(addr, *probed_mod) && (*probed_mod)->state != MODULE_STATE_COMING) {
			module_put(*probed_mod);
			*probed_mod = nullptr;
			ret = -ENOENT;
		}
	}
out:
	preempt_enable();
	jump_label_unlock();
	return ret;
}

static void copy_kprobe(struct kprobe *ap, struct kprobe *p)
{
	// Copies from the first argument to the second. The probes on one address thus share one set
	// of instruction data, which is released once, together with the aggregate.
	memcpy(&p->opcode, &ap->opcode, sizeof(p->opcode));
	memcpy(&p->ainsn, &ap->ainsn, sizeof(p->ainsn));
}

static void init_aggr_kprobe(struct kprobe *ap, struct kprobe *p)
{
	// The arguments are swapped on purpose: here the data passes from the existing probe to the
	// new aggregate.
	copy_kprobe(p, ap);
	ap->addr = p->addr;
	ap->flags = p->flags & ~KPROBE_OPTIMIZED;
	ap->pre_handler = aggr_pre_handler;
	if (p->post_handler && !kprobe_gone(p))
		ap->post_handler = aggr_post_handler;
	INIT_LIST_HEAD(&ap->list);
	INIT_HLIST_NODE(&ap->hlist);
	// p becomes a child before the aggregate can be looked up, so a hit at this moment finds a
	// complete list.
	list_add_rcu(&p->list, &ap->list);
	// The aggregate takes p's place in its chain.
	hlist_add_before_rcu(&ap->hlist, &p->hlist);
	// p leaves the chain only after the aggregate stands before it, so a lookup meets one or the
	// other at every instant.
	hlist_del_rcu(&p->hlist);
}

static struct kprobe *alloc_aggr_kprobe(struct kprobe *p)
{
	struct optimized_kprobe *op = (struct optimized_kprobe *)kzalloc(sizeof(*op), GFP_KERNEL);

	if (!op)
		return nullptr;
	INIT_LIST_HEAD(&op->list);
	op->kp.addr = p->addr;
	// When no detour is prepared, optinsn.size stays 0 from kzalloc, and kprobe_optready then
	// keeps the aggregate on its breakpoint or call site.
	if (!kprobe_ftrace(p))
		arch_prepare_optimized_kprobe(op, p);
	return &op->kp;
}

static void free_aggr_kprobe(struct kprobe *p)
{
	struct optimized_kprobe *op = to_optprobe(p);

	arch_remove_optimized_kprobe(op);
	arch_remove_kprobe(p);
	kfree(op);
}

// Adds p to an address that already has an owner. A lone owner is first wrapped in an aggregate,
// and an unused aggregate is taken back into service. p then joins the children, and the aggregate
// is armed if it was disabled while p is not.
static int register_aggr_kprobe(struct kprobe *orig_p, struct kprobe *p)
{
	struct kprobe *ap = orig_p;
	int ret = 0;

	cpus_read_lock();
	jump_label_lock();
	mutex_lock(&text_mutex);
	if (!kprobe_aggrprobe(orig_p)) {
		ap = alloc_aggr_kprobe(orig_p);
		if (!ap) {
			ret = -ENOMEM;
			goto out;
		}
		init_aggr_kprobe(ap, orig_p);
	} else if (kprobe_unused(ap)) {
		ret = reuse_unused_kprobe(ap);
		if (ret)
			goto out;
	}
	if (kprobe_gone(ap)) {
		// New code at the address of freed code: prepare again.
		ret = arch_prepare_kprobe(ap);
		if (ret)
			goto out;
		if (!kprobe_ftrace(ap))
			arch_prepare_optimized_kprobe(to_optprobe(ap), ap);
		// Marked disabled because the new code has no breakpoint yet; the step after the locks are
		// released then arms it.
		ap->flags = (ap->flags & ~KPROBE_GONE) | KPROBE_DISABLED;
	}
	copy_kprobe(ap, p);
	// A post handler needs the instruction stepped: the jump goes now.
	if (p->post_handler)
		unoptimize_kprobe(ap, true);
	list_add_rcu(&p->list, &ap->list);
	if (p->post_handler && !ap->post_handler)
		ap->post_handler = aggr_post_handler;
out:
	mutex_unlock(&text_mutex);
	jump_label_unlock();
	cpus_read_unlock();

	// Done after the locks are released, as arm_kprobe takes cpus_read_lock and text_mutex itself.
	// With the global switch off only the flag is cleared, and arm_all_kprobes arms the probe
	// later.
	if (!ret && kprobe_disabled(ap) && !kprobe_disabled(p)) {
		ap->flags &= ~KPROBE_DISABLED;
		if (!kprobes_all_disarmed) {
			ret = arm_kprobe(ap);
			if (ret) {
				ap->flags |= KPROBE_DISABLED;
				// Undoes the registration and waits, so that no handler walk still uses p when the
				// caller gets the error and may free it.
				list_del_rcu(&p->list);
				synchronize_rcu();
			}
		}
	}
	return ret;
}

static int prepare_kprobe(struct kprobe *p)
{
	if (kprobe_ftrace(p))
		return arch_prepare_kprobe_ftrace(p);
	return arch_prepare_kprobe(p);
}

static int register_kprobe_locked(struct kprobe *p)
{
	struct kprobe *old_p = get_kprobe(p->addr);
	int ret;

	if (old_p)
		return register_aggr_kprobe(old_p, p);
	cpus_read_lock();
	mutex_lock(&text_mutex);
	ret = prepare_kprobe(p);
	mutex_unlock(&text_mutex);
	cpus_read_unlock();
	if (ret)
		return ret;
	INIT_HLIST_NODE(&p->hlist);
	// The probe enters the table before it is armed, since a hit on the new breakpoint looks its
	// address up there.
	hlist_add_head_rcu(&p->hlist, &kprobe_table[kprobe_hash(p->addr)]);
	if (!kprobes_all_disarmed && !kprobe_disabled(p)) {
		ret = arm_kprobe(p);
		if (ret) {
			hlist_del_rcu(&p->hlist);
			synchronize_rcu();
			arch_remove_kprobe(p);
			return ret;
		}
	}
	// Optional: a failure in here leaves a working breakpoint probe, so there is no result to
	// check.
	try_to_optimize_kprobe(p);
	return 0;
}

int register_kprobe(struct kprobe *p)
{
	struct module *probed_mod;
	bool on_func_entry;
	u8 *addr;
	int ret;

	// The address found is stored in p->addr. A probe given by symbol name therefore has both
	// fields set afterwards, and registering it again is refused unless the caller clears addr
	// first.
	addr = _kprobe_addr(p->addr, p->symbol_name, p->offset, &on_func_entry);
	if (IS_ERR(addr))
		return (int)PTR_ERR(addr);
	p->addr = addr;

	mutex_lock(&kprobe_mutex);
	// Registering the same structure twice would reset list links that are in use.
	ret = __get_valid_kprobe(p) ? -EINVAL : 0;
	mutex_unlock(&kprobe_mutex);
	if (WARN_ON_ONCE(ret))
		return ret;

	// KPROBE_DISABLED is the one flag a caller may pass in; the rest are worked out here.
	p->flags &= KPROBE_DISABLED;
	p->nmissed = 0;
	INIT_LIST_HEAD(&p->list);
	// Goes through the tracer only if the probe sits exactly on the traced call site.
	if (ftrace_location((unsigned long)addr) == (unsigned long)addr)
		p->flags |= KPROBE_ON_FTRACE;

	ret = check_kprobe_address_safe(p, &probed_mod);
	if (ret)
		return ret;

	mutex_lock(&kprobe_mutex);
	if (on_func_entry)
		p->flags |= KPROBE_ON_FUNC_ENTRY;
	ret = register_kprobe_locked(p);
	mutex_unlock(&kprobe_mutex);
	// The module was pinned only for the registration itself.
	if (probed_mod)
		module_put(probed_mod);
	return ret;
}
EXPORT_SYMBOL_GPL(register_kprobe);

static bool aggr_kprobe_disabled(struct kprobe *ap)
{
	struct kprobe *kp;

	lockdep_assert_held(&kprobe_mutex);
	list_for_each_entry(kp, &ap->list, list)
		if (!kprobe_disabled(kp))
			return false;
	return true;
}

// The disarm above asked an aggregate whose replaced bytes hold p's
// address to take its jump again while p still counted as armed there;
// now that p is disabled, it can.
static void reoptimize_around(struct kprobe *p)
{
	struct kprobe *_p;

	if (kprobe_ftrace(p) || !kprobe_disarmed(p))
		return;
	cpus_read_lock();
	mutex_lock(&text_mutex);
	_p = get_optimized_kprobe(p->addr);
	if (_p)
		optimize_kprobe(_p);
	mutex_unlock(&text_mutex);
	cpus_read_unlock();
}

static struct kprobe *__disable_kprobe(struct kprobe *p)
{
	struct kprobe *orig_p;
	int ret;

	lockdep_assert_held(&kprobe_mutex);
	orig_p = __get_valid_kprobe(p);
	if (!orig_p)
		return (struct kprobe *)ERR_PTR(-EINVAL);
	// Nothing to do, but the owner is still returned, because __unregister_kprobe_top needs it.
	if (kprobe_disabled(p))
		return orig_p;
	// The child's flag is set first so that aggr_kprobe_disabled counts it. If another child is
	// still enabled, the owner stays armed and only this child stops being called.
	if (p != orig_p)
		p->flags |= KPROBE_DISABLED;
	if (p == orig_p || aggr_kprobe_disabled(orig_p)) {
		bool disarmed = false;

		if (!kprobes_all_disarmed && !kprobe_disabled(orig_p)) {
			ret = disarm_kprobe(orig_p, true);
			if (ret) {
				p->flags &= ~KPROBE_DISABLED;
				return (struct kprobe *)ERR_PTR(ret);
			}
			disarmed = true;
		}
		// Set only after disarming: with the flag already there, unoptimize_kprobe would take a
		// jump that is in place for removed and return early.
		orig_p->flags |= KPROBE_DISABLED;
		if (disarmed)
			reoptimize_around(orig_p);
	}
	return orig_p;
}

// First half of unregistering, under kprobe_mutex: disables p and makes it unreachable for new
// hits. The caller must let a grace period pass before __unregister_kprobe_bottom releases
// anything.
static int __unregister_kprobe_top(struct kprobe *p)
{
	struct kprobe *ap, *list_p;

	ap = __disable_kprobe(p);
	if (IS_ERR(ap))
		return (int)PTR_ERR(ap);
	if (ap == p) {
		hlist_del_rcu(&ap->hlist);
		return 0;
	}
	// Last child of a fully disarmed aggregate: the aggregate leaves the table, while p stays
	// linked to it so that the second half can find and free it. If a jump is still queued, p is
	// unlinked below instead, and the work item frees the aggregate later.
	if (list_is_singular(&ap->list) && kprobe_disarmed(ap)) {
		hlist_del_rcu(&ap->hlist);
		return 0;
	}
	if (p->post_handler && !kprobe_gone(p)) {
		// The aggregate keeps its post handler while another child needs one.
		list_for_each_entry(list_p, &ap->list, list) {
			if (list_p != p && list_p->post_handler)
				goto noclean;
		}
		// Kept on a call site so that it stays on the ops that may
		// change ip.
		if (!kprobe_ftrace(ap))
			ap->post_handler = nullptr;
	}
noclean:
	list_del_rcu(&p->list);
	// Without that post handler it may take a jump again.
	if (!kprobe_disabled(ap) && !kprobes_all_disarmed)
		optimize_kprobe(ap);
	return 0;
}

static void __unregister_kprobe_bottom(struct kprobe *p)
{
	struct kprobe *ap;

	// Tells three cases apart by the link. Empty is a lone probe, which owns its instruction data.
	// Singular is the last child of a disarmed aggregate. A child already unlinked by list_del_rcu
	// is neither, and nothing has to be released for it.
	if (list_empty(&p->list)) {
		arch_remove_kprobe(p);
	} else if (list_is_singular(&p->list)) {
		// The last child: its aggregate goes with it.
		ap = list_entry(p->list.next, struct kprobe, list);
		list_del(&p->list);
		free_aggr_kprobe(ap);
	}
}

void unregister_kprobes(struct kprobe **kps, int num)
{
	if (num <= 0)
		return;
	mutex_lock(&kprobe_mutex);
	// A null address marks a probe that was not registered, so the second loop leaves it alone.
	for (int i = 0; i < num; i++)
		if (__unregister_kprobe_top(kps[i]) < 0)
			kps[i]->addr = nullptr;
	mutex_unlock(&kprobe_mutex);
	// One grace period covers the whole batch, which makes one call for many probes far cheaper
	// than many single calls.
	synchronize_rcu();
	for (int i = 0; i < num; i++)
		if (kps[i]->addr)
			__unregister_kprobe_bottom(kps[i]);
}
EXPORT_SYMBOL_GPL(unregister_kprobes);

void unregister_kprobe(struct kprobe *p) { unregister_kprobes(&p, 1); }
EXPORT_SYMBOL_GPL(unregister_kprobe);

int register_kprobes(struct kprobe **kps, int num)
{
	int ret = 0;

	if (num <= 0)
		return -EINVAL;
	for (int i = 0; i < num; i++) {
		ret = register_kprobe(kps[i]);
		if (ret < 0) {
			// All or nothing: the i probes registered before the failing one are taken out again,
			// and its error is returned.
			if (i > 0)
				unregister_kprobes(kps, i);
			break;
		}
	}
	return ret;
}
EXPORT_SYMBOL_GPL(register_kprobes);

int disable_kprobe(struct kprobe *kp)
{
	struct kprobe *p;
	int ret = 0;

	mutex_lock(&kprobe_mutex);
	p = __disable_kprobe(kp);
	if (IS_ERR(p))
		ret = (int)PTR_ERR(p);
	mutex_unlock(&kprobe_mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(disable_kprobe);

int enable_kprobe(struct kprobe *kp)
{
	struct kprobe *p;
	int ret = 0;

	mutex_lock(&kprobe_mutex);
	p = __get_valid_kprobe(kp);
	// A probe whose code has gone cannot be enabled again.
	if (!p || kprobe_gone(kp)) {
		ret = -EINVAL;
		goto out;
	}
	if (p != kp)
		kp->flags &= ~KPROBE_DISABLED;
	if (!kprobes_all_disarmed && kprobe_disabled(p)) {
		p->flags &= ~KPROBE_DISABLED;
		ret = arm_kprobe(p);
		// Arming failed, so both flags are put back and the probe reads as disabled again.
		if (ret) {
			p->flags |= KPROBE_DISABLED;
			if (p != kp)
				kp->flags |= KPROBE_DISABLED;
		}
	}
out:
	mutex_unlock(&kprobe_mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(enable_kprobe);

// --- return probes ---

struct kretprobe_blackpoint kretprobe_blacklist[] = {
	{"__switch_to", nullptr},
	{nullptr, nullptr},
};
// Counts the closing null entry too; the loops over the table stop at the null name instead.
const int kretprobe_blacklist_size = ARRAY_SIZE(kretprobe_blacklist);

int pre_handler_kretprobe(struct kprobe *p, struct pt_regs *regs)
{
	struct kretprobe *rp = container_of(p, struct kretprobe, kp);
	struct kretprobe_instance *ri;
	struct rethook_node *rhn;

	// Each call being followed needs a node from a fixed pool. When it is empty, this call's
	// return is not caught, and that is counted in nmissed.
	rhn = rethook_try_get(rp->rh);
	if (!rhn) {
		rp->nmissed++;
		return 0;
	}
	ri = container_of(rhn, struct kretprobe_instance, node);
	// A nonzero result from the entry handler means that this return is of no interest: the node
	// goes back to the pool and the return is left alone.
	if (rp->entry_handler && rp->entry_handler(ri, regs))
		rethook_recycle(rhn);
	else
		rethook_hook(rhn, regs, kprobe_ftrace(p));
	return 0;
}
NOKPROBE_SYMBOL(pre_handler_kretprobe)

static void kretprobe_rethook_handler(struct rethook_node *rh, void *data, unsigned long ret_addr,
				      struct pt_regs *regs)
{
	struct kretprobe *rp = (struct kretprobe *)data;
	struct kretprobe_instance *ri;
	struct kprobe_ctlblk *kcb;

	if (WARN_ON_ONCE(!data) || !rp->handler)
		return;
	// Marks the processor as busy with this probe while the user's handler runs.
	__this_cpu_write(current_kprobe, &rp->kp);
	kcb = get_kprobe_ctlblk();
	kcb->kprobe_status = KPROBE_STATUS_ACTIVE;
	ri = container_of(rh, struct kretprobe_instance, node);
	rp->handler(ri, regs);
	__this_cpu_write(current_kprobe, nullptr);
}
NOKPROBE_SYMBOL(kretprobe_rethook_handler)

int register_kretprobe(struct kretprobe *rp)
{
	int ret;
	u8 *addr;

	// Return probes are accepted only at a function's entry, because the return is hooked from
	// there.
	ret = kprobe_on_func_entry(rp->kp.addr, rp->kp.symbol_name, rp->kp.offset);
	if (ret)
		return ret;
	if (rp->kp.addr) {
		mutex_lock(&kprobe_mutex);
		ret = __get_valid_kprobe(&rp->kp) ? -EINVAL : 0;
		mutex_unlock(&kprobe_mutex);
		if (WARN_ON_ONCE(ret))
			return ret;
	}
	if (kretprobe_blacklist_size) {
		addr = kprobe_addr(&rp->kp);
		if (IS_ERR(addr))
			return (int)PTR_ERR(addr);
		for (int i = 0; kretprobe_blacklist[i].name; i++)
			if (kretprobe_blacklist[i].addr == addr)
				return -EINVAL;
	}
	if (rp->data_size > KRETPROBE_MAX_DATA_SIZE)
		return -E2BIG;
	rp->kp.pre_handler = pre_handler_kretprobe;
	rp->kp.post_handler = nullptr;
	// Default pool size: 10 nodes or two for each possible processor, whichever is more. With 4
	// processors that is 10, with 16 it is 32.
	if (rp->maxactive <= 0)
		rp->maxactive = max_t(int, 10, 2 * (int)num_possible_cpus());
	// Each node carries data_size extra bytes for the user. The pool must exist before
	// register_kprobe, as the probe can be hit as soon as it is armed.
	rp->rh = rethook_alloc(rp, kretprobe_rethook_handler, (int)(sizeof(struct kretprobe_instance) + rp->data_size),
			       rp->maxactive);
	if (IS_ERR(rp->rh)) {
		ret = (int)PTR_ERR(rp->rh);
		rp->rh = nullptr;
		return ret;
	}
	rp->nmissed = 0;
	ret = register_kprobe(&rp->kp);
	if (ret != 0) {
		rethook_free(rp->rh);
		rp->rh = nullptr;
	}
	return ret;
}
EXPORT_SYMBOL_GPL(register_kretprobe);

int register_kretprobes(struct kretprobe **rps, int num)
{
	int ret = 0;

	if (num <= 0)
		return -EINVAL;
	for (int i = 0; i < num; i++) {
		ret = register_kretprobe(rps[i]);
		if (ret < 0) {
			if (i > 0)
				unregister_kretprobes(rps, i);
			break;
		}
	}
	return ret;
}
EXPORT_SYMBOL_GPL(register_kretprobes);

void unregister_kretprobes(struct kretprobe **rps, int num)
{
	if (num <= 0)
		return;
	mutex_lock(&kprobe_mutex);
	for (int i = 0; i < num; i++) {
		if (__unregister_kprobe_top(&rps[i]->kp) < 0)
			rps[i]->kp.addr = nullptr;
		if (rps[i]->rh) {
			rethook_free(rps[i]->rh);
			rps[i]->rh = nullptr;
		}
	}
	mutex_unlock(&kprobe_mutex);
	synchronize_rcu();
	for (int i = 0; i < num; i++)
		if (rps[i]->kp.addr)
			__unregister_kprobe_bottom(&rps[i]->kp);
}
EXPORT_SYMBOL_GPL(unregister_kretprobes);

void unregister_kretprobe(struct kretprobe *rp) { unregister_kretprobes(&rp, 1); }
EXPORT_SYMBOL_GPL(unregister_kretprobe);

// --- code going away ---

static void kill_kprobe(struct kprobe *p)
{
	// Marks a probe and its children as gone without taking it out of the table; its owner still
	// has to unregister it. The tracer step has to come before post_handler is cleared, because
	// that field tells which ops the probe is on.
	struct kprobe *kp;

	lockdep_assert_held(&kprobe_mutex);
	// The call site still works: take the probe off the tracer.
	if (kprobe_ftrace(p) && !kprobe_disabled(p) && !kprobes_all_disarmed)
		disarm_kprobe_ftrace(p);
	p->flags |= KPROBE_GONE;
	if (kprobe_aggrprobe(p)) {
		list_for_each_entry(kp, &p->list, list)
			kp->flags |= KPROBE_GONE;
		p->post_handler = nullptr;
		kill_optimized_kprobe(p);
	}
	// The code itself is about to be freed: it is left as it is.
	arch_remove_kprobe(p);
}

// Probes that are already gone are skipped, so their resources are not released twice. The plain
// walk is enough because kill_kprobe leaves the chain unchanged.
static void kill_kprobes_where(bool (*gone)(unsigned long addr, void *data), void *data)
{
	struct kprobe *p;

	for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++) {
		hlist_for_each_entry(p, &kprobe_table[i], hlist) {
			if (!kprobe_gone(p) && gone((unsigned long)p->addr, data))
				kill_kprobe(p);
		}
	}
}

static bool in_module_init(unsigned long addr, void *mod) { return within_module_init(addr, (struct module *)mod); }
static bool in_module(unsigned long addr, void *mod) { return within_module(addr, (struct module *)mod); }
static bool in_kernel_init(unsigned long addr, void *unused)
{
	return addr >= (unsigned long)__init_begin && addr < (unsigned long)__init_end;
}

static void add_module_kprobe_blacklist(struct module *mod)
{
	// Return values are ignored: an address that cannot be listed does not stop the module from
	// loading.
	for (unsigned int i = 0; mod->kprobe_blacklist && i < mod->num_kprobe_blacklist; i++)
		kprobe_add_ksym_blacklist(mod->kprobe_blacklist[i]);
	if (mod->kprobes_text_size)
		kprobe_add_area_blacklist((unsigned long)mod->kprobes_text_start,
					  (unsigned long)mod->kprobes_text_start + mod->kprobes_text_size);
	if (mod->noinstr_text_size)
		kprobe_add_area_blacklist((unsigned long)mod->noinstr_text_start,
					  (unsigned long)mod->noinstr_text_start + mod->noinstr_text_size);
}

static void remove_module_kprobe_blacklist(struct module *mod)
{
	// A range of one byte matches just the entry that starts at this address.
	for (unsigned int i = 0; mod->kprobe_blacklist && i < mod->num_kprobe_blacklist; i++)
		kprobe_remove_area_blacklist(mod->kprobe_blacklist[i], mod->kprobe_blacklist[i] + 1);
	if (mod->kprobes_text_size)
		kprobe_remove_area_blacklist((unsigned long)mod->kprobes_text_start,
					     (unsigned long)mod->kprobes_text_start + mod->kprobes_text_size);
	if (mod->noinstr_text_size)
		kprobe_remove_area_blacklist((unsigned long)mod->noinstr_text_start,
					     (unsigned long)mod->noinstr_text_start + mod->noinstr_text_size);
}

static int kprobes_module_callback(struct notifier_block *nb, unsigned long val, void *data)
{
	struct module *mod = (struct module *)data;

	if (val != MODULE_STATE_COMING && val != MODULE_STATE_LIVE && val != MODULE_STATE_GOING)
		return NOTIFY_DONE;
	mutex_lock(&kprobe_mutex);
	// The blacklist is filled while the module is coming up. When it goes live its init text is
	// about to be freed, so only the probes there are killed. When it goes away the same happens
	// to the rest, and its blacklist entries are removed.
	if (val == MODULE_STATE_COMING) {
		add_module_kprobe_blacklist(mod);
	} else if (val == MODULE_STATE_LIVE) {
		kill_kprobes_where(in_module_init, mod);
	} else {
		kill_kprobes_where(in_module, mod);
		remove_module_kprobe_blacklist(mod);
	}
	mutex_unlock(&kprobe_mutex);
	return NOTIFY_DONE;
}

static struct notifier_block kprobe_module_nb = {
	.notifier_call = kprobes_module_callback,
	.priority = 0,
};

void kprobe_free_init_mem(void)
{
	// Must run before the kernel's init memory is released.
	mutex_lock(&kprobe_mutex);
	kill_kprobes_where(in_kernel_init, nullptr);
	mutex_unlock(&kprobe_mutex);
}

// --- the global switch ---

int arm_all_kprobes(void)
{
	unsigned int errors = 0, total = 0;
	struct kprobe *p;
	int ret = 0, err;

	mutex_lock(&kprobe_mutex);
	if (!kprobes_all_disarmed)
		goto out;
	// Arming looks at the switch.
	kprobes_all_disarmed = false;
	for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++) {
		hlist_for_each_entry(p, &kprobe_table[i], hlist) {
			if (kprobe_disabled(p))
				continue;
			// A failure does not stop the loop: the other probes are still armed, the switch stays
			// on and the last error is returned.
			err = arm_kprobe(p);
			if (err) {
				errors++;
				ret = err;
			}
			total++;
		}
	}
	if (errors)
		pr_warn("Kprobes globally enabled, but failed to enable %d out of %d probes. Please check which kprobes are kept disabled via debugfs.\n",
			errors, total);
	else
		pr_info("Kprobes globally enabled\n");
out:
	mutex_unlock(&kprobe_mutex);
	return ret;
}

int disarm_all_kprobes(void)
{
	unsigned int errors = 0, total = 0;
	struct kprobe *p;
	int ret = 0, err;

	mutex_lock(&kprobe_mutex);
	if (kprobes_all_disarmed) {
		mutex_unlock(&kprobe_mutex);
		return 0;
	}
	// Set first, so that __disarm_kprobe takes jumps out at once and optimize_kprobe refuses to
	// queue new ones.
	kprobes_all_disarmed = true;
	for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++) {
		hlist_for_each_entry(p, &kprobe_table[i], hlist) {
			if (kprobe_disabled(p))
				continue;
			// No neighbour is asked to take its jump again, as everything is being switched off.
			err = disarm_kprobe(p, false);
			if (err) {
				errors++;
				ret = err;
			}
			total++;
		}
	}
	if (errors)
		pr_warn("Kprobes globally disabled, but failed to disable %d out of %d probes. Please check which kprobes are kept enabled via debugfs.\n",
			errors, total);
	else
		pr_info("Kprobes globally disabled\n");
	mutex_unlock(&kprobe_mutex);
	// No jump is left when this returns.
	wait_for_kprobe_optimizer();
	return ret;
}

// --- the debugfs files ---

static void report_probe(struct seq_file *pi, struct kprobe *p, const char *sym, unsigned long offset,
			 const char *modname, struct kprobe *pp, bool show_addr)
{
	const char *kprobe_type;
	// A reader who may not see addresses gets a null one; the symbol is still printed.
	void *addr = show_addr ? (void *)p->addr : nullptr;

	kprobe_type = p->pre_handler == pre_handler_kretprobe ? "r" : "k";
	if (sym)
		seq_printf(pi, "%px  %s  %s+0x%x  %s ", addr, kprobe_type, sym, (unsigned int)offset,
			   modname ? modname : " ");
	else
		seq_printf(pi, "%px  %s  %pS ", addr, kprobe_type, p->addr);
	// Gone and disabled describe the probe itself, while optimised and ftrace are read from the
	// owner pp. For a child that is its aggregate, which is what actually sits on the code. A jump
	// that is only queued shows as optimised too.
	seq_printf(pi, "%s%s%s%s\n", kprobe_gone(p) ? "[GONE]" : "",
		   (kprobe_disabled(p) && !kprobe_gone(p)) ? "[DISABLED]" : "",
		   (pp->flags & KPROBE_OPTIMIZED) ? "[OPTIMIZED]" : "", kprobe_ftrace(pp) ? "[FTRACE]" : "");
}

void kprobes_show_list(struct seq_file *pi, bool show_addr)
{
	char namebuf[KSYM_NAME_LEN];
	unsigned long offset = 0;
	struct kprobe *p, *kp;
	const char *sym;
	const char *modname;

	for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++) {
		// Stands in for kprobe_mutex: with preemption off, the entries being walked cannot be
		// freed under the reader.
		preempt_disable();
		hlist_for_each_entry_rcu(p, &kprobe_table[i], hlist) {
			sym = kallsyms_lookup((unsigned long)p->addr, nullptr, &offset, &modname, namebuf);
			if (kprobe_aggrprobe(p)) {
				list_for_each_entry_rcu(kp, &p->list, list)
					report_probe(pi, kp, sym, offset, modname, p, show_addr);
			} else {
				report_probe(pi, p, sym, offset, modname, p, show_addr);
			}
		}
		preempt_enable();
	}
}

void kprobes_show_blacklist(struct seq_file *m, bool show_addr)
{
	struct kprobe_blacklist_entry *ent;

	mutex_lock(&kprobe_mutex);
	list_for_each_entry(ent, &kprobe_blacklist, list) {
		void *start = show_addr ? (void *)ent->start_addr : nullptr;
		void *end = show_addr ? (void *)ent->end_addr : nullptr;

		seq_printf(m, "0x%px-0x%px\t%ps\n", start, end, (void *)ent->start_addr);
	}
	mutex_unlock(&kprobe_mutex);
}

static int kprobes_list_show(struct seq_file *m, void *v)
{
	// Decided by the credentials of whoever opened the file, not of whoever reads it.
	kprobes_show_list(m, kallsyms_show_value(m->file->f_cred));
	return 0;
}

static int kprobes_blacklist_show(struct seq_file *m, void *v)
{
	kprobes_show_blacklist(m, kallsyms_show_value(m->file->f_cred));
	return 0;
}

static int kprobes_list_open(struct inode *inode, struct file *file) { return single_open(file, kprobes_list_show, nullptr); }
static int kprobes_blacklist_open(struct inode *inode, struct file *file)
{
	return single_open(file, kprobes_blacklist_show, nullptr);
}

static const struct file_operations kprobes_list_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = kprobes_list_open,
	.release = single_release,
};

static const struct file_operations kprobes_blacklist_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = kprobes_blacklist_open,
	.release = single_release,
};

static ssize_t read_enabled_file_bool(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	// The file shows the opposite of the variable: '1' means that probes are armed. Two bytes are
	// handed out, without the terminator.
	char buf[3] = {kprobes_all_disarmed ? '0' : '1', '\n', '\0'};

	return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

static ssize_t write_enabled_file_bool(struct file *file, const char __user *user_buf, size_t count, loff_t *ppos)
{
	bool enable;
	int ret;

	ret = kstrtobool_from_user(user_buf, count, &enable);
	if (ret)
		return ret;
	// A partial failure is reported as an error to the writer even though the switch itself has
	// changed.
	ret = enable ? arm_all_kprobes() : disarm_all_kprobes();
	if (ret)
		return ret;
	return (ssize_t)count;
}

static const struct file_operations fops_kp = {
	.llseek = default_llseek,
	.read = read_enabled_file_bool,
	.write = write_enabled_file_bool,
};

static int __init debugfs_kprobe_init(void)
{
	struct dentry *dir = debugfs_create_dir("kprobes", nullptr);

	// The files are only an aid, so start-up carries on without them.
	if (IS_ERR_OR_NULL(dir))
		return 0;
	debugfs_create_file("list", 0400, dir, nullptr, &kprobes_list_fops);
	debugfs_create_file("enabled", 0600, dir, nullptr, &fops_kp);
	debugfs_create_file("blacklist", 0400, dir, nullptr, &kprobes_blacklist_fops);
	return 0;
}
late_initcall(debugfs_kprobe_init);

// --- start-up ---

static int kprobe_exceptions_notify(struct notifier_block *self, unsigned long val, void *data) { return NOTIFY_DONE; }

// The highest int value, so this runs ahead of notifiers with a lower priority.
static struct notifier_block kprobe_exceptions_nb = {
	.notifier_call = kprobe_exceptions_notify,
	.priority = 0x7fffffff,
};

static int __init init_kprobes(void)
{
	int err;

	for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++)
		INIT_HLIST_HEAD(&kprobe_table[i]);
	// A failure here is only logged and probing stays available.
	err = populate_kprobe_blacklist(__start_kprobe_blacklist, __stop_kprobe_blacklist);
	if (err)
		pr_err("Failed to populate blacklist (error %d), kprobes not restricted, be careful using them!\n", err);
	for (int i = 0; kretprobe_blacklist[i].name; i++) {
		// The addresses are resolved once here, since register_kretprobe compares addresses, not
		// names.
		kretprobe_blacklist[i].addr = kprobe_lookup_name(kretprobe_blacklist[i].name, 0);
		if (!kretprobe_blacklist[i].addr)
			pr_err("Failed to lookup symbol '%s' for kretprobe blacklist. Maybe the target function is removed or renamed.\n",
			       kretprobe_blacklist[i].name);
	}
	kprobes_all_disarmed = false;
	// Needed before the first detour slot is requested, because slots_per_page divides by it.
	kprobe_optinsn_slots.insn_size = MAX_OPTINSN_SIZE;
	err = arch_init_kprobes();
	// Each step runs only if the one before succeeded, and the first error is what start-up
	// reports.
	if (!err)
		err = register_die_notifier(&kprobe_exceptions_nb);
	if (!err)
		err = register_module_notifier(&kprobe_module_nb);
	if (!err)
		register_sysctl("debug", kprobe_sysctls);
	return err;
}
early_initcall(init_kprobes);

// Probes registered before this stay breakpoints until now.
static int __init init_optprobes(void)
{
	optimize_all_kprobes();
	return 0;
}
subsys_initcall(init_optprobes);

} // extern "C"
