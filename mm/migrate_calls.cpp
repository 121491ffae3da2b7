// The system calls that move a process's pages between memory nodes:
// migrate_pages moves everything on one set of nodes to another, node
// pair by node pair; move_pages moves (or, without nodes, reports) the
// pages at given addresses, migrating consecutive requests for one node
// together.
//
// Locking: pages are looked up and isolated under the target's mmap_lock
// for reading; migration runs without it. The per-CPU LRU batches are off
// for the whole call, so that pages just faulted in can be isolated.
#include <korvu/capability.h>
#include <korvu/compat.h>
#include <korvu/cpuset.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/mempolicy.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/mmap_lock.h>
#include <korvu/pagewalk.h>
#include <korvu/pid.h>
#include <korvu/ptrace.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/swap.h>
#include <korvu/uaccess.h>
#include <arch/ptrace.h>
#include <uapi/korvu/capability.h>
#include <uapi/korvu/errno.h>
#include <uapi/korvu/mempolicy.h>

/* Addresses a move_pages query reads at a time. */
#define DO_PAGES_STAT_CHUNK_NR 16

/* The nodes the task's cpuset gives it. */
static nodemask_t task_allowed_nodes(struct task_struct *task) { return cpuset_mems_allowed(task); }

/* Shared with another process, as far as a quick look can tell. */
static bool folio_maybe_shared(struct folio *folio) { return folio_mapcount(folio) > 1; }

static struct migration_target_control syscall_target(int node)
{
	struct migration_target_control mtc = {
		.nid = node,
		.nmask = nullptr,
		.gfp_mask = GFP_HIGHUSER_MOVABLE | __GFP_THISNODE,
		.reason = MR_SYSCALL,
	};

	return mtc;
}

/* Migrates the list to node; what stays on it goes back. The pages not
 * migrated, or an error. */
static int migrate_list_to(struct list_head *list, int node)
{
	struct migration_target_control mtc = syscall_target(node);
	int err;

	if (list_empty(list))
		return 0;
	err = migrate_pages(list, alloc_migration_target, nullptr, (unsigned long)&mtc, MIGRATE_SYNC, MR_SYSCALL,
			    nullptr);
	if (err)
		putback_movable_pages(list);
	return err;
}

extern "C" {

int migrate_to_node(struct mm_struct *mm, int source, int dest, int flags)
{
	LIST_HEAD(pagelist);
	nodemask_t nmask;
	long failed;
	int err;

	mmap_read_lock(mm);
	if (!find_vma(mm, 0)) {
		mmap_read_unlock(mm);
		return 0;
	}
	nodes_clear(nmask);
	node_set(source, nmask);
	failed = queue_pages_range(mm, find_vma(mm, 0)->vm_start, mm->task_size, &nmask,
				   (unsigned long)flags | MPOL_MBIND_DISCONTIG_OK, &pagelist);
	mmap_read_unlock(mm);
	if (failed < 0)
		return (int)failed;

	err = migrate_list_to(&pagelist, dest);
	if (err < 0)
		return err;
	return (int)min(failed + err, (long)INT_MAX);
}

int do_migrate_pages(struct mm_struct *mm, const nodemask_t *from, const nodemask_t *to, int flags)
{
	long busy = 0;
	int err = 0;
	nodemask_t tmp;

	lru_cache_disable();
	tmp = *from;
	while (!nodes_empty(tmp)) {
		int s, d;
		int source = NUMA_NO_NODE;
		int dest = 0;

		/* A pair whose destination is no source still to move goes
		 * first, so that nothing moves twice. */
		for_each_node_mask(s, tmp) {
			if (nodes_weight(*from) != nodes_weight(*to) && node_isset(s, *to))
				continue;
			d = node_remap(s, *from, *to);
			if (s == d)
				continue;
			source = s;
			dest = d;
			if (!node_isset(dest, tmp))
				break;
		}
		if (source == NUMA_NO_NODE)
			break;
		node_clear(source, tmp);
		err = migrate_to_node(mm, source, dest, flags);
		if (err > 0)
			busy += err;
		if (err < 0)
			break;
	}
	lru_cache_enable();
	if (err < 0)
		return err;
	return (int)min(busy, (long)INT_MAX);
}

long kernel_migrate_pages(pid_t pid, unsigned long maxnode, const unsigned long __user *old_nodes,
			  const unsigned long __user *new_nodes)
{
	struct mm_struct *mm = nullptr;
	struct task_struct *task;
	nodemask_t task_nodes;
	nodemask_t *old, *new_mask;
	long err;

	old = (nodemask_t *)kmalloc(sizeof(*old), GFP_KERNEL);
	new_mask = (nodemask_t *)kmalloc(sizeof(*new_mask), GFP_KERNEL);
	err = -ENOMEM;
	if (!old || !new_mask)
		goto out;
	err = get_nodes(old, old_nodes, maxnode);
	if (err)
		goto out;
	err = get_nodes(new_mask, new_nodes, maxnode);
	if (err)
		goto out;

	rcu_read_lock();
	task = pid ? find_task_by_vpid(pid) : current;
	if (!task) {
		rcu_read_unlock();
		err = -ESRCH;
		goto out;
	}
	get_task_struct(task);
	rcu_read_unlock();

	err = -EPERM;
	if (!ptrace_may_access(task, PTRACE_MODE_READ_REALCREDS))
		goto out_put;
	task_nodes = task_allowed_nodes(task);
	if (!nodes_subset(*new_mask, task_nodes) && !capable(CAP_SYS_NICE))
		goto out_put;
	task_nodes = task_allowed_nodes(current);
	nodes_and(*new_mask, *new_mask, task_nodes);
	err = -EINVAL;
	if (nodes_empty(*new_mask))
		goto out_put;
	err = security_task_movememory(task);
	if (err)
		goto out_put;
	mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		goto out;
	err = do_migrate_pages(mm, old, new_mask, capable(CAP_SYS_NICE) ? MPOL_MBIND_MOVE_ALL : MPOL_MBIND_MOVE);
	mmput(mm);
out:
	kfree(old);
	kfree(new_mask);
	return err;
out_put:
	put_task_struct(task);
	goto out;
}

} // extern "C"

/* The status of one looked-up address: the folio's node, or an error. */
static int page_status(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma = vma_lookup(mm, addr);
	struct folio_walk fw;
	struct folio *folio;
	int err;

	if (!vma)
		return -EFAULT;
	folio = folio_walk_start(&fw, vma, addr, FW_WANT_ZERO_PAGE);
	if (!folio)
		return -ENOENT;
	if (is_zero_pfn(folio_pfn(folio)))
		err = -EFAULT;
	else if (folio_is_zone_device(folio))
		err = -ENOENT;
	else
		err = folio_nid(folio);
	folio_walk_end(&fw, vma);
	return err;
}

extern "C" {

int do_pages_stat(struct mm_struct *mm, unsigned long nr_pages, const void __user *__user *pages,
		  int __user *status)
{
	while (nr_pages) {
		const void __user *chunk_pages[DO_PAGES_STAT_CHUNK_NR];
		int chunk_status[DO_PAGES_STAT_CHUNK_NR];
		unsigned long chunk = min(nr_pages, (unsigned long)DO_PAGES_STAT_CHUNK_NR);

		if (in_compat_syscall()) {
			compat_uptr_t p32[DO_PAGES_STAT_CHUNK_NR];

			if (copy_from_user(p32, pages, chunk * sizeof(*p32)))
				break;
			for (unsigned long i = 0; i < chunk; i++)
				chunk_pages[i] = compat_ptr(p32[i]);
		} else if (copy_from_user(chunk_pages, pages, chunk * sizeof(*chunk_pages))) {
			break;
		}

		mmap_read_lock(mm);
		for (unsigned long i = 0; i < chunk; i++)
			chunk_status[i] = page_status(mm, (unsigned long)chunk_pages[i]);
		mmap_read_unlock(mm);

		if (copy_to_user(status, chunk_status, chunk * sizeof(*status)))
			break;
		pages = in_compat_syscall() ? (const void __user *__user *)((compat_uptr_t __user *)pages + chunk)
					    : pages + chunk;
		status += chunk;
		nr_pages -= chunk;
	}
	return nr_pages ? -EFAULT : 0;
}

int move_pages_and_store_status(int node, struct list_head *pagelist, int __user *status, unsigned long start,
				unsigned long i, unsigned long nr_pages)
{
	int err;

	if (list_empty(pagelist))
		return 0;
	err = migrate_list_to(pagelist, node);
	if (err) {
		/* The requests not tried yet failed too. */
		if (err > 0)
			err += (int)(nr_pages - i);
		return err;
	}
	for (unsigned long k = start; k < i; k++)
		if (put_user(node, status + k))
			return -EFAULT;
	return 0;
}

} // extern "C"

/* Queues the page at addr for node: 1 queued, 0 already there, or an
 * error for its status. */
static int add_page_for_migration(struct mm_struct *mm, const void __user *p, int node, struct list_head *pagelist,
				  bool migrate_all)
{
	unsigned long addr = (unsigned long)p;
	struct vm_area_struct *vma;
	struct folio_walk fw;
	struct folio *folio;
	int err = -EFAULT;

	mmap_read_lock(mm);
	vma = vma_lookup(mm, addr);
	if (!vma || !vma_migratable(vma))
		goto out;
	err = -ENOENT;
	folio = folio_walk_start(&fw, vma, addr, FW_WANT_ZERO_PAGE);
	if (!folio)
		goto out;
	if (is_zero_pfn(folio_pfn(folio))) {
		err = -EFAULT;
		goto out_end;
	}
	if (folio_is_zone_device(folio)) {
		err = -ENOENT;
		goto out_end;
	}
	err = 0;
	if (folio_nid(folio) == node)
		goto out_end;
	err = -EACCES;
	if (!migrate_all && folio_maybe_shared(folio))
		goto out_end;
	folio_get(folio);
	folio_walk_end(&fw, vma);
	err = isolate_folio_to_list(folio, pagelist) ? 1 : -EBUSY;
	folio_put(folio);
	goto out;
out_end:
	folio_walk_end(&fw, vma);
out:
	mmap_read_unlock(mm);
	return err;
}

static int get_compat_page(const void __user *__user *pages, unsigned long i, const void __user **p)
{
	if (in_compat_syscall()) {
		compat_uptr_t p32;

		if (get_user(p32, (compat_uptr_t __user *)pages + i))
			return -EFAULT;
		*p = compat_ptr(p32);
		return 0;
	}
	return copy_from_user(p, pages + i, sizeof(*p)) ? -EFAULT : 0;
}

extern "C" {

int do_pages_move(struct mm_struct *mm, nodemask_t task_nodes, unsigned long nr_pages,
		  const void __user *__user *pages, const int __user *nodes, int __user *status, int flags)
{
	int current_node = NUMA_NO_NODE;
	LIST_HEAD(pagelist);
	unsigned long start = 0, i;
	int err = 0, err1;

	lru_cache_disable();
	for (i = 0; i < nr_pages; i++) {
		const void __user *p;
		int node;

		err = -EFAULT;
		if (get_compat_page(pages, i, &p) || copy_from_user(&node, nodes + i, sizeof(node)))
			goto out_flush;
		err = -ENODEV;
		if (node < 0 || node >= MAX_NUMNODES || !node_state(node, N_MEMORY))
			goto out_flush;
		err = -EACCES;
		if (!node_isset(node, task_nodes))
			goto out_flush;

		if (current_node == NUMA_NO_NODE) {
			current_node = node;
			start = i;
		} else if (node != current_node) {
			err = move_pages_and_store_status(current_node, &pagelist, status, start, i, nr_pages);
			if (err)
				goto out;
			start = i;
			current_node = node;
		}

		err = add_page_for_migration(mm, p, current_node, &pagelist, flags & MPOL_MBIND_MOVE_ALL);
		if (err > 0)
			continue;

		/* Settled now: its status goes out, and what was queued before
		 * it is migrated. */
		if (put_user(err ?: current_node, status + i))
			err = -EFAULT;
		else
			err = 0;
		if (err)
			goto out_flush;
		err = move_pages_and_store_status(current_node, &pagelist, status, start, i, nr_pages);
		if (err) {
			/* Page i is counted already. */
			if (err > 0)
				err--;
			goto out;
		}
		current_node = NUMA_NO_NODE;
	}
out_flush:
	/* An earlier error stands over the flush's. */
	err1 = move_pages_and_store_status(current_node, &pagelist, status, start, i, nr_pages);
	if (err >= 0)
		err = err1;
out:
	lru_cache_enable();
	return err;
}

long kernel_move_pages(pid_t pid, unsigned long nr_pages, const void __user *__user *pages,
		       const int __user *nodes, int __user *status, int flags)
{
	struct task_struct *task;
	struct mm_struct *mm;
	nodemask_t task_nodes;
	long err;

	if (flags & ~(MPOL_MBIND_MOVE | MPOL_MBIND_MOVE_ALL))
		return -EINVAL;
	if ((flags & MPOL_MBIND_MOVE_ALL) && !capable(CAP_SYS_NICE))
		return -EPERM;

	if (!pid) {
		mmget(current->mm);
		mm = current->mm;
		task_nodes = task_allowed_nodes(current);
	} else {
		rcu_read_lock();
		task = find_task_by_vpid(pid);
		if (!task) {
			rcu_read_unlock();
			return -ESRCH;
		}
		get_task_struct(task);
		rcu_read_unlock();
		if (!ptrace_may_access(task, PTRACE_MODE_READ_REALCREDS)) {
			put_task_struct(task);
			return -EPERM;
		}
		err = security_task_movememory(task);
		if (err) {
			put_task_struct(task);
			return err;
		}
		task_nodes = task_allowed_nodes(task);
		mm = get_task_mm(task);
		put_task_struct(task);
		if (!mm)
			return -EINVAL;
	}

	if (nodes)
		err = do_pages_move(mm, task_nodes, nr_pages, pages, nodes, status, flags);
	else
		err = do_pages_stat(mm, nr_pages, pages, status);
	mmput(mm);
	return err;
}

long __x64_sys_migrate_pages(const struct pt_regs *regs)
{
	return kernel_migrate_pages((pid_t)regs->di, regs->si, (const unsigned long __user *)regs->dx,
				    (const unsigned long __user *)regs->r10);
}

long __x64_sys_move_pages(const struct pt_regs *regs)
{
	return kernel_move_pages((pid_t)regs->di, regs->si, (const void __user *__user *)regs->dx,
				 (const int __user *)regs->r10, (int __user *)regs->r8, (int)regs->r9);
}


/* The 32-bit entries: arguments in bx, cx, dx, si, di, bp. The masks are
 * arrays of 32-bit words and the addresses 32-bit pointers, which the
 * shared code reads as such while the call is marked 32-bit. */
long __ia32_sys_migrate_pages(const struct pt_regs *regs)
{
	return kernel_migrate_pages((pid_t)regs->bx, (u32)regs->cx, (const unsigned long __user *)compat_ptr((u32)regs->dx),
				    (const unsigned long __user *)compat_ptr((u32)regs->si));
}

long __ia32_sys_move_pages(const struct pt_regs *regs)
{
	return kernel_move_pages((pid_t)regs->bx, (u32)regs->cx, (const void __user *__user *)compat_ptr((u32)regs->dx),
				 (const int __user *)compat_ptr((u32)regs->si), (int __user *)compat_ptr((u32)regs->di),
				 (int)regs->bp);
}

} // extern "C"
