// In-kernel tests of task creation: kernel threads numbered and released
// again, ten thousand of them giving back every PID and stack, and a fork
// that copies its parent's address space with shared read-only pages.
#include <arch/page.h>
#include <korvu/atomic.h>
#include <korvu/completion.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/mmzone.h>
#include <korvu/pgtable.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/vmstat.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>

#include "task_ktest.h"

namespace fork_ktest {

struct seen {
	struct completion ran;
	struct task_struct *parent;
	pid_t pid, tgid, vnr;
	bool pid_record_is_own, parent_linked, comm_set;
};

static int note_identity(void *arg)
{
	struct seen *s = (struct seen *)arg;
	struct pid *pid = find_vpid(current->pid);
	struct task_struct *child;

	s->pid = current->pid;
	s->tgid = current->tgid;
	s->vnr = task_pid_vnr(current);
	s->pid_record_is_own = pid && pid == current->thread_pid && pid_task(pid, PIDTYPE_PID) == current &&
			       current->signal->pids[PIDTYPE_TGID] == pid;
	read_lock(&tasklist_lock);
	list_for_each_entry(child, &s->parent->children, sibling)
		s->parent_linked |= child == current;
	read_unlock(&tasklist_lock);
	s->comm_set = !strcmp(current->comm, "ktest_ident");
	complete(&s->ran);
	return 0;
}

KTEST(fork, kernel_threads_get_pids_and_give_them_back)
{
	struct seen s = {};
	pid_t nr;

	init_completion(&s.ran);
	s.parent = current;
	nr = kernel_thread(note_identity, &s, "ktest_ident", CL_SHARE_FS | CL_SHARE_FILES | SIGCHLD);
	KTEST_ASSERT(t, nr > 1);
	wait_for_completion(&s.ran);
	KTEST_EXPECT_EQ(t, s.pid, nr);
	KTEST_EXPECT_EQ(t, s.tgid, nr);
	KTEST_EXPECT_EQ(t, s.vnr, nr);
	KTEST_EXPECT(t, s.pid_record_is_own);
	KTEST_EXPECT(t, s.parent_linked);
	KTEST_EXPECT(t, s.comm_set);
	/* Once the thread has been reaped its number is free again. */
	KTEST_EXPECT_EQ(t, kernel_wait(nr, nullptr), nr);
	KTEST_EXPECT(t, !find_vpid(nr));
}

struct thread_seen {
	struct completion ran;
	struct signal_struct *signal;
	struct sighand_struct *sighand;
	struct task_struct *leader;
	pid_t tgid;
	int exit_signal, group_threads;
	unsigned int handler_users;
	bool leads_group;
};

/* Everything is noted by the thread itself: it may be gone by the time
 * its creator looks. */
static int note_thread(void *arg)
{
	struct thread_seen *s = (struct thread_seen *)arg;

	s->signal = current->signal;
	s->sighand = current->sighand;
	s->leader = current->group_leader;
	s->tgid = current->tgid;
	s->exit_signal = current->exit_signal;
	s->group_threads = current->signal->nr_threads;
	s->handler_users = refcount_read(&current->sighand->count);
	s->leads_group = task_tgid(current) == task_pid(current);
	complete(&s->ran);
	return 0;
}

KTEST(fork, threads_share_the_group_record_and_handler_table)
{
	struct thread_seen s = {};
	struct kernel_clone_args args = {};
	int threads = current->signal->nr_threads;
	unsigned int handler_users = refcount_read(&current->sighand->count);
	pid_t nr;

	init_completion(&s.ran);
	args.flags = CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM | CL_SHARE_FS | CL_SHARE_FILES;
	args.exit_signal = SIGCHLD; /* a thread has none */
	args.fn = note_thread;
	args.fn_arg = &s;
	args.kthread = 1;
	nr = kernel_clone(&args);
	KTEST_ASSERT(t, nr > 0);
	wait_for_completion(&s.ran);
	KTEST_EXPECT(t, s.signal == current->signal && s.sighand == current->sighand);
	KTEST_EXPECT(t, s.leader == current->group_leader);
	KTEST_EXPECT_EQ(t, s.tgid, current->tgid);
	KTEST_EXPECT_EQ(t, s.exit_signal, -1);
	KTEST_EXPECT_EQ(t, s.group_threads, threads + 1);
	KTEST_EXPECT_EQ(t, s.handler_users, handler_users + 1);
	/* The group keeps its leader's number. */
	KTEST_EXPECT(t, !s.leads_group);
	KTEST_EXPECT(t, WAIT_FOR(!find_vpid(nr)));

	/* Refused combinations fail before anything is made. */
	args.flags = CL_THREAD | CL_SHARE_VM;
	KTEST_EXPECT_EQ(t, kernel_clone(&args), -EINVAL);
	args.flags = CL_SHARE_SIGHAND;
	KTEST_EXPECT_EQ(t, kernel_clone(&args), -EINVAL);
	args.flags = CL_PIDFD | CL_DETACHED;
	KTEST_EXPECT_EQ(t, kernel_clone(&args), -EINVAL);
}

static atomic_t ended;

static int end_at_once(void *arg)
{
	atomic_inc(&ended);
	return 0;
}

KTEST(fork, ten_thousand_threads_give_back_every_pid_and_stack)
{
	const int total = 10000, batch = 100;
	int base_threads;
	unsigned int base_pids;
	unsigned long base_stack_kb, base_free;

	/* Threads of earlier cases may still be on their way out: the
	 * counts below are bounds, never exact baselines. */
	rcu_barrier();
	base_threads = READ_ONCE(nr_threads);
	base_pids = READ_ONCE(init_pid_ns.pid_allocated);
	base_stack_kb = global_node_page_state(NR_KERNEL_STACK_KB);
	base_free = global_zone_page_state(NR_FREE_PAGES);
	atomic_set(&ended, 0);
	for (int done = 0; done < total; done += batch) {
		pid_t nrs[batch];

		for (int i = 0; i < batch; i++) {
			nrs[i] = kernel_thread(end_at_once, nullptr, "ktest_many", SIGCHLD);
			KTEST_ASSERT(t, nrs[i] > 0);
		}
		/* The batch is reaped before the next is made. */
		for (int i = 0; i < batch; i++)
			KTEST_ASSERT(t, kernel_wait(nrs[i], nullptr) == nrs[i]);
		/* Worker pools of other processors may start a thread or two
		 * meanwhile; a batch not reaped would be a hundred. */
		KTEST_ASSERT(t, WAIT_FOR(READ_ONCE(nr_threads) <= base_threads + 8));
	}
	KTEST_EXPECT_EQ(t, atomic_read(&ended), total);
	KTEST_EXPECT(t, READ_ONCE(init_pid_ns.pid_allocated) <= base_pids + 8);
	/* Task records and stacks are freed after grace periods. */
	rcu_barrier();
	rcu_barrier();
	KTEST_EXPECT(t, global_node_page_state(NR_KERNEL_STACK_KB) <= base_stack_kb + 8 * THREAD_SIZE / 1024);
	/* Caches may keep a few pages: two stacks a processor and partly
	 * used slabs; ten thousand stacks are 40,000 pages. */
	KTEST_EXPECT(t, global_zone_page_state(NR_FREE_PAGES) + 512 >= base_free);
}

/* ---- a fork that copies an address space ---- */

constexpr unsigned long FORK_MAGIC = 0x6b6f7276755f666bUL;

/* The entry mapping addr in mm, or a NULL pointer; caller holds the lock. */
static pte_t *find_pte(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	p4d_t *p4d;
	pud_t *pud;
	pmd_t *pmd;

	if (pgd_none(*pgd))
		return nullptr;
	p4d = p4d_offset(pgd, addr);
	if (p4d_none(*p4d))
		return nullptr;
	pud = pud_offset(p4d, addr);
	if (pud_none(*pud))
		return nullptr;
	pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd))
		return nullptr;
	return pte_offset_map(pmd, addr);
}

struct fork_case {
	struct ktest *t;
	struct mm_struct *parent_mm;
	unsigned long addr;
	struct completion ran;
	unsigned long child_read;
	pte_t child_pte;
	bool own_mm;
};

static int forked_child(void *arg)
{
	struct fork_case *c = (struct fork_case *)arg;
	pte_t *pte;

	c->own_mm = current->mm && current->mm != c->parent_mm && current->active_mm == current->mm;
	if (copy_from_user(&c->child_read, (const void __user *)c->addr, sizeof(c->child_read)))
		c->child_read = 0;
	mmap_read_lock(current->mm);
	pte = find_pte(current->mm, c->addr);
	c->child_pte = pte ? ptep_get(pte) : __pte(0);
	if (pte)
		pte_unmap(pte);
	mmap_read_unlock(current->mm);
	complete(&c->ran);
	return 0;
}

static void fork_copies(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	const struct rlimit stack = {8UL << 20, RLIM_INFINITY};
	struct kernel_clone_args args = {};
	struct fork_case c = {};
	struct vm_area_struct *vma;
	struct page *page;
	spinlock_t *ptl;
	pte_t *pte, parent_pte;
	pmd_t *pmd;
	pid_t nr;

	arch_pick_mmap_layout(mm, &stack);
	c.t = t;
	c.parent_mm = mm;
	c.addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(c.addr));
	page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	*(unsigned long *)page_address(page) = FORK_MAGIC;

	/* Map the page writable, as a driver's page insertion would: the
	 * region then holds entries a fault could not re-create. */
	mmap_write_lock(mm);
	vma = vma_lookup(mm, c.addr);
	vm_flags_set(vma, VM_MIXEDMAP);
	pmd = pmd_alloc(mm, pud_alloc(mm, p4d_alloc(mm, pgd_offset(mm, c.addr), c.addr), c.addr), c.addr);
	KTEST_ASSERT(t, pmd);
	pte = pte_alloc_map_lock(mm, pmd, c.addr, &ptl);
	KTEST_ASSERT(t, pte);
	atomic_inc((atomic_t *)&page->_mapcount);
	inc_mm_counter(mm, MM_FILEPAGES);
	set_pte_at(mm, c.addr, pte, pte_mkwrite_novma(pfn_pte(page_to_pfn(page), vma->vm_page_prot)));
	pte_unmap_unlock(pte, ptl);
	mmap_write_unlock(mm);

	init_completion(&c.ran);
	args.fn = forked_child;
	args.fn_arg = &c;
	args.exit_signal = SIGCHLD;
	nr = kernel_clone(&args);
	KTEST_ASSERT(t, nr > 0);
	wait_for_completion(&c.ran);

	KTEST_EXPECT(t, c.own_mm);
	KTEST_EXPECT_EQ(t, c.child_read, FORK_MAGIC);
	KTEST_EXPECT(t, pte_present(c.child_pte) && pte_pfn(c.child_pte) == page_to_pfn(page));
	KTEST_EXPECT(t, !pte_write(c.child_pte));
	mmap_read_lock(mm);
	pte = find_pte(mm, c.addr);
	parent_pte = pte ? ptep_get(pte) : __pte(0);
	if (pte)
		pte_unmap(pte);
	mmap_read_unlock(mm);
	/* The parent's entry lost its write permission to copy-on-write. */
	KTEST_EXPECT(t, pte_present(parent_pte) && !pte_write(parent_pte));
	/* The child's exit gives back its mapping and reference. */
	KTEST_EXPECT(t, WAIT_FOR(!find_vpid(nr)));
	KTEST_EXPECT(t, WAIT_FOR(page_ref_count(page) == 1));
	KTEST_EXPECT_EQ(t, atomic_read((atomic_t *)&page->_mapcount), 0);
}

KTEST(fork, fork_shares_private_pages_read_only)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(fork_copies, t));
}

struct cow_case {
	unsigned long addr;
	struct completion ran;
	unsigned long child_saw;
	bool child_wrote;
};

static int cow_child(void *arg)
{
	struct cow_case *c = (struct cow_case *)arg;
	unsigned long mine = 2 * FORK_MAGIC;

	if (copy_from_user(&c->child_saw, (const void __user *)c->addr, sizeof(c->child_saw)))
		c->child_saw = 0;
	c->child_wrote = !copy_to_user((void __user *)c->addr, &mine, sizeof(mine));
	complete(&c->ran);
	return 0;
}

/* An anonymous page written before the fork: the child's write breaks the
 * sharing and the parent keeps its own value. */
static void child_write_stays_in_child(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	const struct rlimit stack = {8UL << 20, RLIM_INFINITY};
	struct kernel_clone_args args = {};
	struct cow_case c = {};
	unsigned long value = FORK_MAGIC, after = 0;
	pid_t nr;

	arch_pick_mmap_layout(mm, &stack);
	c.addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(c.addr));
	KTEST_ASSERT(t, !copy_to_user((void __user *)c.addr, &value, sizeof(value)));

	init_completion(&c.ran);
	args.fn = cow_child;
	args.fn_arg = &c;
	args.exit_signal = SIGCHLD;
	nr = kernel_clone(&args);
	KTEST_ASSERT(t, nr > 0);
	wait_for_completion(&c.ran);
	KTEST_EXPECT_EQ(t, c.child_saw, FORK_MAGIC);
	KTEST_EXPECT(t, c.child_wrote);
	KTEST_EXPECT(t, !copy_from_user(&after, (const void __user *)c.addr, sizeof(after)));
	KTEST_EXPECT_EQ(t, after, FORK_MAGIC);
	KTEST_EXPECT(t, WAIT_FOR(!find_vpid(nr)));
}

KTEST(fork, child_write_does_not_show_in_the_parent)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(child_write_stays_in_child, t));
}

static void dup_counts(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	const struct rlimit stack = {8UL << 20, RLIM_INFINITY};
	struct mm_struct *copy;
	unsigned long keep, drop;

	arch_pick_mmap_layout(mm, &stack);
	/* Different protections keep the two regions apart. */
	keep = vm_mmap(nullptr, 0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	drop = vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(keep) && !IS_ERR_VALUE(drop));
	mmap_write_lock(mm);
	vm_flags_set(vma_lookup(mm, drop), VM_DONTCOPY);
	mmap_write_unlock(mm);

	copy = dup_mm(current, mm);
	KTEST_ASSERT(t, copy);

	mmap_read_lock(copy);
	/* A do-not-copy region is absent from the child, and not counted. */
	KTEST_EXPECT(t, vma_lookup(copy, keep) && vma_lookup(copy, keep)->vm_mm == copy);
	KTEST_EXPECT(t, !vma_lookup(copy, drop));
	KTEST_EXPECT_EQ(t, copy->map_count, mm->map_count - 1);
	KTEST_EXPECT_EQ(t, copy->total_vm, mm->total_vm - 2);
	mmap_read_unlock(copy);
	KTEST_EXPECT_EQ(t, atomic_read(&copy->mm_users), 1);
	KTEST_EXPECT(t, copy->pgd != mm->pgd && copy->owner == current);
	mmput(copy);
}

KTEST(fork, dup_mm_leaves_out_do_not_copy_regions)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(dup_counts, t));
}

/* ---- a fork killed while it copies ---- */

static void raise_kill(struct task_struct *p)
{
	spin_lock_irq(&p->sighand->siglock);
	sigaddset(&p->pending.signal, SIGKILL);
	set_tsk_thread_flag(p, TF_SIGPENDING);
	spin_unlock_irq(&p->sighand->siglock);
}

/* A region whose copy brings the SIGKILL that stops the copy before the
 * next region: the fork fails half-way, as when a parent kills a forking
 * child. */
static void kill_on_copy(struct vm_area_struct *) { raise_kill(current); }
static const struct vm_operations_struct kill_on_copy_ops = {.open = kill_on_copy};

struct killed_copy {
	struct ktest *t;
	int killer;	/* region whose copy brings the signal; -1: pending before the copy */
	int dontcopy;	/* a do-not-copy region, or -1 */
	bool copied;	/* the signal came too late to stop the copy */
};

static void fork_killed_while_copying(struct mm_struct *mm, void *arg)
{
	const struct killed_copy *k = (const struct killed_copy *)arg;
	struct ktest *t = k->t;
	const struct rlimit stack = {8UL << 20, RLIM_INFINITY};
	enum { NR = 40 };
	/* Gaps between the regions keep them apart; index order is copy order. */
	auto region = [](int i) { return 0x10000000UL + i * 3 * PAGE_SIZE; };
	struct vm_area_struct *vma;
	struct mm_struct *copy;
	int map_count;

	arch_pick_mmap_layout(mm, &stack);
	for (unsigned long i = 0; i < NR; i++) {
		unsigned long addr = vm_mmap(nullptr, region(i), 2 * PAGE_SIZE, PROT_READ | PROT_WRITE,
					     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);

		KTEST_ASSERT(t, addr == region(i));
		KTEST_ASSERT(t, !copy_to_user((void __user *)addr, &i, sizeof(i)));
	}
	mmap_write_lock(mm);
	if (k->killer >= 0)
		vma_lookup(mm, region(k->killer))->vm_ops = &kill_on_copy_ops;
	if (k->dontcopy >= 0)
		vm_flags_set(vma_lookup(mm, region(k->dontcopy)), VM_DONTCOPY);
	map_count = mm->map_count;
	mmap_write_unlock(mm);

	if (k->killer < 0)
		raise_kill(current);
	copy = dup_mm(current, mm);
	KTEST_EXPECT_EQ(t, copy != nullptr, k->copied);
	if (copy) {
		KTEST_EXPECT_EQ(t, copy->map_count, map_count - (k->dontcopy >= 0));
		mmput(copy);
	}
	flush_signals(current);

	/* The failed copy's teardown left the parent's regions alone. */
	mmap_read_lock(mm);
	KTEST_EXPECT_EQ(t, mm->map_count, map_count);
	for (int i = 0; i < NR; i++) {
		vma = vma_lookup(mm, region(i));
		KTEST_EXPECT(t, vma && vma->vm_mm == mm && vma->vm_start == region(i));
	}
	mmap_read_unlock(mm);
	for (unsigned long i = 0; i < NR; i++) {
		unsigned long v = ~0UL;

		KTEST_EXPECT(t, !copy_from_user(&v, (const void __user *)region(i), sizeof(v)));
		KTEST_EXPECT_EQ(t, v, i);
	}
	mmap_write_lock(mm);
	if (k->killer >= 0)
		vma_lookup(mm, region(k->killer))->vm_ops = nullptr;
	mmap_write_unlock(mm);
}

KTEST(fork, a_copy_killed_half_way_tears_down_only_what_it_copied)
{
	static const struct killed_copy cases[] = {
		{nullptr, -1, -1, false},	/* killed before the first region */
		{nullptr, 0, -1, false},	/* after the first region */
		{nullptr, 20, -1, false},	/* half-way */
		{nullptr, 38, -1, false},	/* before the last region */
		{nullptr, 39, -1, true},	/* while copying the last region */
		{nullptr, 10, 11, false},	/* the signal, then a do-not-copy region */
		{nullptr, 10, 5, false},	/* a do-not-copy region among the copied ones */
		{nullptr, -1, 0, false},	/* a do-not-copy region first, the signal pending */
	};

	for (const struct killed_copy &c : cases) {
		struct killed_copy k = c;

		k.t = t;
		KTEST_ASSERT(t, ktest_run_on_fresh_mm(fork_killed_while_copying, &k));
	}
}

/* ---- what a copy and its end give back ---- */

/* Free pages, with every processor's cached free pages counted too. */
/* Regions that need tables at every level: 1 GiB apart (own upper and
 * middle tables) and 2 MiB apart (own page tables), each one touched. */
static bool map_spread(struct ktest *t, struct mm_struct *mm, int nr)
{
	const struct rlimit stack = {8UL << 20, RLIM_INFINITY};

	arch_pick_mmap_layout(mm, &stack);
	for (unsigned long i = 0; i < (unsigned long)nr; i++) {
		unsigned long want = 0x40000000UL * (1 + i / 4) + 0x200000UL * (i % 4);
		unsigned long addr = vm_mmap(nullptr, want, PAGE_SIZE, PROT_READ | PROT_WRITE,
					     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);

		KTEST_EXPECT_EQ(t, addr, want);
		if (addr != want || copy_to_user((void __user *)addr, &i, sizeof(i)))
			return false;
	}
	return true;
}

static void fold_vm_stats(struct work_struct *work) { refresh_cpu_vm_stats(false); }

/* Page-table pages in use (the lower levels, counted when made) and top
 * levels in use (each on pgd_list), every processor's counts folded in.
 * No user program runs yet: only the copies below make tables. */
static bool tables_now(unsigned long *lower, unsigned long *top)
{
	struct list_head *pos;

	if (schedule_on_each_cpu(fold_vm_stats))
		return false;
	*lower = global_node_page_state(NR_PAGETABLE);
	*top = 0;
	spin_lock(&pgd_lock);
	list_for_each(pos, &pgd_list)
		(*top)++;
	spin_unlock(&pgd_lock);
	return true;
}

static void copies_give_back_their_pages(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned long lower, top, lower_after, top_after;

	KTEST_ASSERT(t, map_spread(t, mm, 16));
	KTEST_ASSERT(t, tables_now(&lower, &top));
	for (int i = 0; i < 50; i++) {
		struct mm_struct *copy = dup_mm(current, mm);

		KTEST_ASSERT(t, copy);
		/* Each copy has tables of its own at every level. */
		KTEST_EXPECT_GE(t, mm_pgtables_bytes(copy), 16 * PAGE_SIZE);
		mmput(copy);
	}
	KTEST_ASSERT(t, tables_now(&lower_after, &top_after));
	/* Every table page of every copy came back: not one is missing. */
	KTEST_EXPECT_EQ(t, lower_after, lower);
	KTEST_EXPECT_EQ(t, top_after, top);
}

KTEST(fork, an_ended_copy_gives_back_every_table_page)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(copies_give_back_their_pages, t));
}

/* The page mapped at addr, with a reference, or NULL. */
static struct page *user_page(struct mm_struct *mm, unsigned long addr)
{
	struct page *page = nullptr;
	pte_t *pte;

	mmap_read_lock(mm);
	pte = find_pte(mm, addr);
	if (pte) {
		pte_t entry = ptep_get(pte);

		if (pte_present(entry)) {
			page = pte_page(entry);
			get_page(page);
		}
		pte_unmap(pte);
	}
	mmap_read_unlock(mm);
	return page;
}

struct cow_waiter {
	struct completion copied, go;
};

static int wait_then_end(void *arg)
{
	struct cow_waiter *w = (struct cow_waiter *)arg;

	complete(&w->copied);
	wait_for_completion(&w->go);
	return 0;
}

/* The parent writes a page the child still maps: the parent gets a copy,
 * and the original, left to the child alone, goes when the child ends. */
static void parent_copy_frees_the_original(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	const struct rlimit stack = {8UL << 20, RLIM_INFINITY};
	struct kernel_clone_args args = {};
	struct cow_waiter w;
	unsigned long addr, value = FORK_MAGIC;
	struct page *original, *now;
	pid_t nr;

	arch_pick_mmap_layout(mm, &stack);
	addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_ASSERT(t, !copy_to_user((void __user *)addr, &value, sizeof(value)));
	/* The case's own reference keeps the page to look at after the
	 * child. */
	original = user_page(mm, addr);
	KTEST_ASSERT(t, original);

	init_completion(&w.copied);
	init_completion(&w.go);
	args.fn = wait_then_end;
	args.fn_arg = &w;
	args.exit_signal = SIGCHLD;
	nr = kernel_clone(&args);
	KTEST_ASSERT(t, nr > 0);
	wait_for_completion(&w.copied);

	value = 2 * FORK_MAGIC;
	KTEST_EXPECT(t, !copy_to_user((void __user *)addr, &value, sizeof(value)));
	now = user_page(mm, addr);
	KTEST_EXPECT(t, now && now != original);
	if (now)
		put_page(now);
	complete(&w.go);
	KTEST_EXPECT(t, WAIT_FOR(!find_vpid(nr)));
	/* Only the case's reference is left. */
	KTEST_EXPECT(t, WAIT_FOR(page_ref_count(original) == 1));
	KTEST_EXPECT_EQ(t, page_ref_count(original), 1);
	put_page(original);
}

KTEST(fork, a_parent_copy_on_write_lets_the_original_go_with_the_child)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(parent_copy_frees_the_original, t));
}
} // namespace fork_ktest
