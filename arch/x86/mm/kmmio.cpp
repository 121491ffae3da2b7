// MMIO fault probes: each page of a probed I/O mapping is made not
// present, so that every access to it faults. The fault runs the probe's
// pre handler, makes the page present again and single-steps the access
// with interrupts off; the debug trap after the step runs the post handler
// and takes the page away again.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/kdebug.h>
#include <korvu/list.h>
#include <korvu/mmiotrace.h>
#include <korvu/notifier.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <arch/debugreg.h>
#include <arch/pgtable.h>
#include <arch/processor-flags.h>
#include <arch/ptrace.h>
#include <arch/set_memory.h>
#include <arch/tlbflush.h>

extern "C" {

#define KMMIO_PAGE_HASH_BITS 4
#define KMMIO_PAGE_TABLE_SIZE (1 << KMMIO_PAGE_HASH_BITS)

struct kmmio_fault_page {
	struct list_head list;
	struct kmmio_fault_page *release_next;
	unsigned long addr;
	pteval_t old_presence;
	bool armed;
	int count;
	bool scheduled_for_release;
};

struct kmmio_delayed_release {
	struct rcu_head rcu;
	struct kmmio_fault_page *release_list;
};

struct kmmio_context {
	struct kmmio_fault_page *fpage;
	struct kmmio_probe *probe;
	unsigned long saved_flags;
	unsigned long addr;
	int active;
};

unsigned int kmmio_count;
static DEFINE_RAW_SPINLOCK(kmmio_lock);
static struct list_head kmmio_page_table[KMMIO_PAGE_TABLE_SIZE];
static LIST_HEAD(kmmio_probes);
static DEFINE_PER_CPU(struct kmmio_context, kmmio_ctx);

static struct list_head *kmmio_page_list(unsigned long addr)
{
	unsigned int l;
	pte_t *pte = lookup_address(addr, &l);

	if (!pte)
		return nullptr;
	addr &= ~((1UL << (12 + 9 * (l - 1))) - 1);
	return &kmmio_page_table[(addr * 0x61C8864680B583EBUL) >> (64 - KMMIO_PAGE_HASH_BITS)];
}

// The page address of addr at the size its mapping uses.
static unsigned long page_base(unsigned long addr, unsigned int level)
{
	return addr & ~((1UL << (12 + 9 * (level - 1))) - 1);
}

static struct kmmio_probe *get_kmmio_probe(unsigned long addr)
{
	struct kmmio_probe *p;

	list_for_each_entry_rcu(p, &kmmio_probes, list) {
		if (addr >= p->addr && addr < p->addr + p->len)
			return p;
	}
	return nullptr;
}

static struct kmmio_fault_page *get_kmmio_fault_page(unsigned long addr)
{
	struct list_head *head;
	struct kmmio_fault_page *f;
	unsigned int l;
	pte_t *pte = lookup_address(addr, &l);

	if (!pte)
		return nullptr;
	addr = page_base(addr, l);
	head = kmmio_page_list(addr);
	list_for_each_entry_rcu(f, head, list) {
		if (f->addr == addr)
			return f;
	}
	return nullptr;
}

static int clear_page_presence(struct kmmio_fault_page *f, bool clear)
{
	unsigned int level;
	pte_t *pte = lookup_address(f->addr, &level);

	if (!pte) {
		pr_err("mmiotrace: no pte for addr 0x%08lx\n", f->addr);
		return -1;
	}
	switch (level) {
	case PG_LEVEL_4K:
		if (clear) {
			f->old_presence = pte_val(*pte);
			set_pte(pte, __pte(0));
		} else {
			set_pte(pte, __pte(f->old_presence));
		}
		break;
	case PG_LEVEL_2M: {
		pmd_t *pmd = (pmd_t *)pte;

		if (clear) {
			pmdval_t v = pmd_val(*pmd);

			f->old_presence = v;
			// A non-present entry keeps its frame bits inverted.
			set_pmd(pmd, __pmd(flip_protnone_guard(v, v & ~(pmdval_t)(_PAGE_PRESENT | _PAGE_PROTNONE),
							       PTE_PFN_MASK & physical_mask)));
		} else {
			set_pmd(pmd, __pmd(f->old_presence));
		}
		break;
	}
	default:
		pr_err("mmiotrace: unexpected page level 0x%x.\n", level);
		return -1;
	}
	flush_tlb_one_kernel(f->addr);
	return 0;
}

static int arm_kmmio_fault_page(struct kmmio_fault_page *f)
{
	int ret;

	WARN_ONCE(f->armed, "mmiotrace: kmmio page already armed.\n");
	if (f->armed)
		pr_warn("mmiotrace: double-arm: addr 0x%08lx, ref %d, old %d\n", f->addr, f->count, !!f->old_presence);
	ret = clear_page_presence(f, true);
	WARN_ONCE(ret < 0, "mmiotrace: arming at 0x%08lx failed.\n", f->addr);
	f->armed = true;
	return ret;
}

static void disarm_kmmio_fault_page(struct kmmio_fault_page *f)
{
	int ret = clear_page_presence(f, false);

	WARN_ONCE(ret < 0, "kmmio disarming at 0x%08lx failed.\n", f->addr);
	f->armed = false;
}

// Called by the page-fault entry with interrupts off while probes exist.
int kmmio_handler(struct pt_regs *regs, unsigned long addr)
{
	struct kmmio_context *ctx;
	struct kmmio_fault_page *faultpage;
	unsigned long page_addr;
	unsigned int l;
	pte_t *pte = lookup_address(addr, &l);

	if (!pte)
		return -EINVAL;
	page_addr = page_base(addr, l);
	// Held until the step's debug trap: the page cannot be freed
	// meanwhile.
	preempt_disable();
	faultpage = get_kmmio_fault_page(page_addr);
	if (!faultpage)
		goto no_kmmio;
	ctx = this_cpu_ptr(&kmmio_ctx);
	if (ctx->active) {
		if (page_addr == ctx->addr) {
			// The page is really absent, or the fault is someone
			// else's: the normal handler takes it.
			pr_debug("mmiotrace: secondary hit for 0x%08lx CPU %d.\n", addr, smp_processor_id());
			if (!faultpage->old_presence)
				pr_info("mmiotrace: unexpected secondary hit for address 0x%08lx on CPU %d.\n", addr,
					smp_processor_id());
		} else {
			pr_emerg("mmiotrace: recursive probe hit on CPU %d, for address 0x%08lx. Ignoring.\n",
				 smp_processor_id(), addr);
			pr_emerg("mmiotrace: previous hit was at 0x%08lx.\n", ctx->addr);
			disarm_kmmio_fault_page(faultpage);
		}
		goto no_kmmio;
	}
	ctx->active++;
	ctx->fpage = faultpage;
	ctx->probe = get_kmmio_probe(page_addr);
	ctx->saved_flags = regs->flags & (X86_EFLAGS_TF | X86_EFLAGS_IF);
	ctx->addr = page_addr;
	if (ctx->probe && ctx->probe->pre_handler)
		ctx->probe->pre_handler(ctx->probe, regs, addr);
	// Step the access alone, with interrupts off.
	regs->flags |= X86_EFLAGS_TF;
	regs->flags &= ~X86_EFLAGS_IF;
	disarm_kmmio_fault_page(ctx->fpage);
	return 1;
no_kmmio:
	preempt_enable_no_resched();
	return 0;
}

static int post_kmmio_handler(unsigned long condition, struct pt_regs *regs)
{
	struct kmmio_context *ctx = this_cpu_ptr(&kmmio_ctx);
	int ret = 0;

	if (!ctx->active) {
		pr_warn("mmiotrace: unexpected debug trap on CPU %d.\n", smp_processor_id());
		return 0;
	}
	if (ctx->probe && ctx->probe->post_handler)
		ctx->probe->post_handler(ctx->probe, condition, regs);
	raw_spin_lock(&kmmio_lock);
	// A page whose probes went meanwhile stays present.
	if (ctx->fpage->count)
		arm_kmmio_fault_page(ctx->fpage);
	raw_spin_unlock(&kmmio_lock);
	regs->flags &= ~X86_EFLAGS_TF;
	regs->flags |= ctx->saved_flags;
	ctx->active--;
	BUG_ON(ctx->active);
	preempt_enable_no_resched();
	// Someone else steps across this instruction too: theirs goes on.
	if (!(regs->flags & X86_EFLAGS_TF))
		ret = 1;
	return ret;
}

static int kmmio_die_notifier(struct notifier_block *nb, unsigned long val, void *args)
{
	struct die_args *arg = (struct die_args *)args;
	unsigned long *dr6_p = (unsigned long *)arg->err;

	if (val == DIE_DEBUG && (*dr6_p & DR_STEP)) {
		if (post_kmmio_handler(*dr6_p, arg->regs) == 1) {
			*dr6_p &= ~DR_STEP;
			return NOTIFY_STOP;
		}
	}
	return NOTIFY_DONE;
}

static struct notifier_block nb_die = {
	.notifier_call = kmmio_die_notifier,
};

// --- registration ---

static int add_kmmio_fault_page(unsigned long addr)
{
	struct kmmio_fault_page *f = get_kmmio_fault_page(addr);

	if (f) {
		if (!f->count)
			arm_kmmio_fault_page(f);
		f->count++;
		return 0;
	}
	f = (struct kmmio_fault_page *)kzalloc(sizeof(*f), GFP_ATOMIC);
	if (!f)
		return -1;
	f->count = 1;
	f->addr = addr;
	if (arm_kmmio_fault_page(f)) {
		kfree(f);
		return -1;
	}
	list_add_rcu(&f->list, kmmio_page_list(f->addr));
	return 0;
}

static void release_kmmio_fault_page(unsigned long addr, struct kmmio_fault_page **release_list)
{
	struct kmmio_fault_page *f = get_kmmio_fault_page(addr);

	if (!f)
		return;
	f->count--;
	BUG_ON(f->count < 0);
	if (!f->count) {
		disarm_kmmio_fault_page(f);
		if (!f->scheduled_for_release) {
			f->release_next = *release_list;
			*release_list = f;
			f->scheduled_for_release = true;
		}
	}
}

int register_kmmio_probe(struct kmmio_probe *p)
{
	unsigned long flags, size = 0, addr = p->addr & PAGE_MASK;
	const unsigned long size_lim = p->len + (p->addr & ~PAGE_MASK);
	unsigned int l;
	pte_t *pte;
	int ret = 0;

	raw_spin_lock_irqsave(&kmmio_lock, flags);
	if (get_kmmio_probe(addr)) {
		ret = -EEXIST;
		goto out;
	}
	pte = lookup_address(addr, &l);
	if (!pte) {
		ret = -EINVAL;
		goto out;
	}
	kmmio_count++;
	list_add_rcu(&p->list, &kmmio_probes);
	while (size < size_lim) {
		if (add_kmmio_fault_page(addr + size))
			pr_err("mmiotrace: Unable to set page fault.\n");
		size += 1UL << (12 + 9 * (l - 1));
	}
out:
	raw_spin_unlock_irqrestore(&kmmio_lock, flags);
	return ret;
}

static void rcu_free_kmmio_fault_pages(struct rcu_head *head)
{
	struct kmmio_delayed_release *dr = container_of(head, struct kmmio_delayed_release, rcu);
	struct kmmio_fault_page *f = dr->release_list;

	while (f) {
		struct kmmio_fault_page *next = f->release_next;

		BUG_ON(f->count);
		kfree(f);
		f = next;
	}
	kfree(dr);
}

static void remove_kmmio_fault_pages(struct rcu_head *head)
{
	struct kmmio_delayed_release *dr = container_of(head, struct kmmio_delayed_release, rcu);
	struct kmmio_fault_page *f = dr->release_list, **prevp = &dr->release_list;
	unsigned long flags;

	raw_spin_lock_irqsave(&kmmio_lock, flags);
	while (f) {
		if (!f->count) {
			list_del_rcu(&f->list);
			prevp = &f->release_next;
		} else {
			// Taken again meanwhile: it stays.
			*prevp = f->release_next;
			f->release_next = nullptr;
			f->scheduled_for_release = false;
		}
		f = *prevp;
	}
	raw_spin_unlock_irqrestore(&kmmio_lock, flags);
	// A hit in flight elsewhere may still hold a page: one more grace
	// period before freeing.
	call_rcu(&dr->rcu, rcu_free_kmmio_fault_pages);
}

void unregister_kmmio_probe(struct kmmio_probe *p)
{
	unsigned long flags, size = 0, addr = p->addr & PAGE_MASK;
	const unsigned long size_lim = p->len + (p->addr & ~PAGE_MASK);
	struct kmmio_fault_page *release_list = nullptr;
	struct kmmio_delayed_release *drelease;
	unsigned int l;
	pte_t *pte = lookup_address(addr, &l);

	if (!pte)
		return;
	raw_spin_lock_irqsave(&kmmio_lock, flags);
	while (size < size_lim) {
		release_kmmio_fault_page(addr + size, &release_list);
		size += 1UL << (12 + 9 * (l - 1));
	}
	list_del_rcu(&p->list);
	kmmio_count--;
	raw_spin_unlock_irqrestore(&kmmio_lock, flags);
	if (!release_list)
		return;
	drelease = (struct kmmio_delayed_release *)kmalloc(sizeof(*drelease), GFP_ATOMIC);
	if (!drelease) {
		pr_crit("mmiotrace: leaking kmmio_fault_page objects.\n");
		return;
	}
	drelease->release_list = release_list;
	call_rcu(&drelease->rcu, remove_kmmio_fault_pages);
}

int kmmio_init(void)
{
	for (int i = 0; i < KMMIO_PAGE_TABLE_SIZE; i++)
		INIT_LIST_HEAD(&kmmio_page_table[i]);
	return register_die_notifier(&nb_die);
}

void kmmio_cleanup(void)
{
	unregister_die_notifier(&nb_die);
	for (int i = 0; i < KMMIO_PAGE_TABLE_SIZE; i++) {
		WARN_ONCE(!list_empty(&kmmio_page_table[i]),
			  "kmmio_page_table not empty at cleanup, any further tracing will leak memory.\n");
	}
}

} // extern "C"
