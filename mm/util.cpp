// Small allocation helpers: duplicating strings and memory, copies of user
// memory, and allocations that fall back from the slab allocator to
// vmalloc.
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/hugetlb.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/memory-failure.h>
#include <korvu/jiffies.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/ratelimit.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/swap.h>
#include <korvu/sysctl.h>
#include <korvu/uaccess.h>
#include <korvu/vmalloc.h>

#include <arch/sections.h>

extern "C" {

char *kstrdup(const char *s, gfp_t gfp)
{
	size_t len;
	char *buf;

	if (!s)
		return nullptr;
	len = strlen(s) + 1;
	buf = (char *)kmalloc(len, gfp);
	if (buf)
		memcpy(buf, s, len);
	return buf;
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (is_kernel_rodata((unsigned long)s))
		return s;
	return kstrdup(s, gfp);
}

void kfree_const(const void *x)
{
	if (!is_kernel_rodata((unsigned long)x))
		kfree(x);
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	size_t len;
	char *buf;

	if (!s)
		return nullptr;
	len = strnlen(s, max);
	buf = (char *)kmalloc(len + 1, gfp);
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp)
{
	void *p = kmalloc(len, gfp);

	if (p)
		memcpy(p, src, len);
	return p;
}

char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
	char *buf;

	if (!s)
		return nullptr;
	buf = (char *)kmalloc(len + 1, gfp);
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

void *kmemdup_array(const void *src, size_t count, size_t element_size, gfp_t gfp)
{
	size_t len;

	/* An overflowing product asks for more than any allocator gives. */
	if (__builtin_mul_overflow(count, element_size, &len))
		len = ~(size_t)0;
	return kmemdup_noprof(src, len, gfp);
}

void *kvmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kvmalloc(len, gfp);

	if (p)
		memcpy(p, src, len);
	return p;
}

/* Copies of user memory come from buckets of their own, away from the
 * kernel's objects. */
static kmem_buckets *user_buckets;

static int __init init_user_buckets(void)
{
	user_buckets = kmem_buckets_create("memdup_user", 0, 0, INT_MAX, nullptr);
	return 0;
}
subsys_initcall(init_user_buckets);

void *memdup_user(const void __user *src, size_t len)
{
	void *p;

	if (WARN_ON_ONCE(len > INT_MAX))
		return ERR_PTR(-EFAULT);
	p = __kmalloc_node_track_caller_noprof(len, user_buckets, GFP_USER | __GFP_NOWARN, NUMA_NO_NODE,
					       (unsigned long)__builtin_return_address(0));
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

void *vmemdup_user(const void __user *src, size_t len)
{
	void *p;

	if (WARN_ON_ONCE(len > INT_MAX))
		return ERR_PTR(-EFAULT);
	p = __kvmalloc_node_noprof(len, user_buckets, GFP_USER, NUMA_NO_NODE);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kvfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

char *strndup_user(const char __user *s, long n)
{
	long length = strnlen_user(s, n);
	char *p;

	if (!length)
		return (char *)ERR_PTR(-EFAULT);
	if (length > n)
		return (char *)ERR_PTR(-EINVAL);
	p = (char *)memdup_user(s, length);
	if (IS_ERR(p))
		return p;
	p[length - 1] = '\0';
	return p;
}

void *memdup_user_nul(const void __user *src, size_t len)
{
	char *p = (char *)kmalloc(len + 1, GFP_KERNEL);

	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	p[len] = '\0';
	return p;
}

/* The task's argument words as its memory holds them now. A program that
 * wrote over the terminator of its last argument has its title run on
 * into the environment, up to the first NUL. */
int get_cmdline(struct task_struct *task, char *buffer, int buflen)
{
	unsigned long arg_start, arg_end, env_start, env_end;
	int res = 0;

	if (!task || buflen <= 0)
		return 0;
	struct mm_struct *mm = get_task_mm(task);
	if (!mm)
		return 0;
	if (!mm->arg_end)
		goto out;

	spin_lock(&mm->arg_lock);
	arg_start = mm->arg_start;
	arg_end = mm->arg_end;
	env_start = mm->env_start;
	env_end = mm->env_end;
	spin_unlock(&mm->arg_lock);

	{
		unsigned long len = arg_end - arg_start;
		if (len > (unsigned long)buflen)
			len = (unsigned long)buflen;
		res = access_process_vm(task, arg_start, buffer, (int)len, FOLL_FORCE);
		if (res > 0 && buffer[res - 1] != '\0' && (int)len < buflen) {
			int cut = (int)strnlen(buffer, (size_t)res);
			if (cut < res) {
				res = cut;
			} else {
				len = env_end - env_start;
				if (len > (unsigned long)(buflen - res))
					len = (unsigned long)(buflen - res);
				int more = access_process_vm(task, env_start, buffer + res, (int)len, FOLL_FORCE);
				if (more > 0)
					res += more;
				res = (int)strnlen(buffer, (size_t)res);
			}
		}
		if (res < 0)
			res = 0;
	}
out:
	mmput(mm);
	return res;
}

/* Flags for the slab attempt of a large request: fail fast and quietly,
 * vmalloc is there to catch it. */
static gfp_t kmalloc_gfp_adjust(gfp_t flags, size_t size)
{
	if (size > PAGE_SIZE) {
		flags |= __GFP_NOWARN;
		if (!(flags & __GFP_RETRY_MAYFAIL))
			flags |= __GFP_NORETRY;
		flags &= ~__GFP_NOFAIL;
	}
	return flags;
}

void *__kvmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node)
{
	void *ret;

	ret = __kmalloc_node_noprof(size, b, kmalloc_gfp_adjust(flags, size), node);
	if (ret || size <= PAGE_SIZE)
		return ret;
	/* vmalloc cannot serve requests that may not sleep. */
	if (!(flags & __GFP_DIRECT_RECLAIM))
		return nullptr;
	if (unlikely(size > INT_MAX)) {
		WARN_ON_ONCE(!(flags & __GFP_NOWARN));
		return nullptr;
	}
	return __vmalloc_node_range_noprof(size, 1, VMALLOC_START, VMALLOC_END, flags, PAGE_KERNEL, VM_HUGE_OK, node,
					   __builtin_return_address(0));
}

void kvfree(const void *addr)
{
	if (is_vmalloc_addr(addr))
		vfree(addr);
	else
		kfree(addr);
}

void kvfree_sensitive(const void *addr, size_t len)
{
	if (likely(!ZERO_OR_NULL_PTR(addr))) {
		memset((void *)addr, 0, len);
		/* A clear the compiler may not drop as a dead store. */
		asm volatile("" : : "r"(addr) : "memory");
		kvfree(addr);
	}
}

void *kvrealloc_noprof(const void *p, size_t size, gfp_t flags)
{
	void *n;

	if (is_vmalloc_addr(p))
		return vrealloc_noprof(p, size, flags);
	n = krealloc_noprof(p, size, kmalloc_gfp_adjust(flags, size));
	if (n)
		return n;
	/* The old object stays valid when the new one cannot be had. */
	n = kvmalloc(size, flags);
	if (!n)
		return nullptr;
	if (!ZERO_OR_NULL_PTR(p)) {
		memcpy(n, p, min(ksize(p), size));
		kfree(p);
	}
	return n;
}

} // extern "C"

/* ---- arrays in vmalloc memory ---- */

extern "C" {

void *__vmalloc_array_noprof(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;

	if (unlikely(__builtin_mul_overflow(n, size, &bytes)))
		return nullptr;
	return __vmalloc_noprof(bytes, flags);
}

void *vmalloc_array_noprof(size_t n, size_t size) { return __vmalloc_array_noprof(n, size, GFP_KERNEL); }

void *__vcalloc_noprof(size_t n, size_t size, gfp_t flags)
{
	return __vmalloc_array_noprof(n, size, flags | __GFP_ZERO);
}

void *vcalloc_noprof(size_t n, size_t size) { return __vmalloc_array_noprof(n, size, GFP_KERNEL | __GFP_ZERO); }

} // extern "C"

/* ---- commit charge and the overcommit policy ---- */

extern "C" {
int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_admin_reserve_kbytes = 1UL << 13;
unsigned long sysctl_user_reserve_kbytes = 1UL << 17;
int vm_committed_as_batch = 32;
}

/*
 * Pages committed by private writable mappings and similar charges.
 * Until the per-CPU commit counter: one exact atomic counter; the per-CPU
 * counter with batches of vm_committed_as_batch replaces it, and
 * sync_overcommit_as then folds a CPU's batch in.
 */
static atomic_long_t vm_committed_as;

/* Active swap areas count as memory that can be committed. */
static unsigned long total_swap_pages_now(void) { return (unsigned long)READ_ONCE(total_swap_pages); }

extern "C" {

unsigned long vm_commit_limit(void)
{
	unsigned long allowed;

	if (sysctl_overcommit_kbytes)
		allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
	else
		allowed = (totalram_pages() - hugetlb_total_pages()) * sysctl_overcommit_ratio / 100;
	return allowed + total_swap_pages_now();
}

unsigned long vm_memory_committed(void)
{
	long pages = atomic_long_read(&vm_committed_as);

	return pages < 0 ? 0 : (unsigned long)pages;
}

void sync_overcommit_as(struct work_struct *dummy) {}

void vm_unacct_memory(long pages) { atomic_long_sub(pages, &vm_committed_as); }

int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
	static DEFINE_RATELIMIT_STATE(enough_memory_rs, 5 * HZ, 10);
	long allowed;

	atomic_long_add(pages, &vm_committed_as);

	if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
		if ((unsigned long)pages <= totalram_pages() + total_swap_pages_now())
			return 0;
		goto error;
	}
	if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
		return 0;

	allowed = (long)vm_commit_limit();
	if (!cap_sys_admin)
		allowed -= (long)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
	/* Until the per-process reserve: no share of the caller's own mapped
	 * total is held back, whatever mm is. */
	if ((long)vm_memory_committed() < allowed)
		return 0;
error:
	/* The boot task, the only one, has PID 0. */
	if (__ratelimit(&enough_memory_rs))
		pr_warn("%s: pid: %d, comm: %s, bytes: %lu not enough memory for the allocation\n",
			"__vm_enough_memory", 0, current->comm, (unsigned long)pages << PAGE_SHIFT);
	vm_unacct_memory(pages);
	return -ENOMEM;
}

int overcommit_policy_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos)
{
	static const int zero = 0, two = 2;
	struct ctl_table t;
	int new_policy = -1;
	int ret;

	if (!write)
		return proc_dointvec_minmax(table, write, buffer, lenp, ppos);

	t = *table;
	t.data = &new_policy;
	t.maxlen = sizeof(new_policy);
	t.extra1 = (void *)&zero;
	t.extra2 = (void *)&two;
	ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (ret || new_policy == -1)
		return ret;
	/* The strict check must see exact values: fold every CPU's batch in
	 * before the smaller batch takes effect. */
	if (new_policy == OVERCOMMIT_NEVER)
		sync_overcommit_as(nullptr);
	mm_compute_batch(new_policy);
	sysctl_overcommit_memory = new_policy;
	return 0;
}

int overcommit_ratio_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			     loff_t *ppos)
{
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);

	if (ret == 0 && write)
		sysctl_overcommit_kbytes = 0;
	return ret;
}

int overcommit_kbytes_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);

	if (ret == 0 && write)
		sysctl_overcommit_ratio = 0;
	return ret;
}

/* ---- placement, copies, descriptions ---- */

/* Tasks limited to a 32-bit address space get a smaller stack offset. */
static bool task_addr32(void) { return test_thread_flag(TF_ADDR32); }

unsigned long randomize_stack_top(unsigned long stack_top)
{
	unsigned long random_variable = 0;

	if (current->flags & PF_RANDOMIZE) {
		random_variable = get_random_u32();
		random_variable &= task_addr32() ? 0x7ffUL : 0x3fffffUL;
		random_variable <<= PAGE_SHIFT;
	}
	return PAGE_ALIGN(stack_top) - random_variable;
}

void folio_copy(struct folio *dst, struct folio *src)
{
	long nr = folio_nr_pages(src);

	/* Pages are copied one at a time so that a large folio could yield
	 * the CPU in between once there is a scheduler to yield to. */
	for (long i = 0; i < nr; i++)
		memcpy((char *)folio_address(dst) + i * PAGE_SIZE, (char *)folio_address(src) + i * PAGE_SIZE, PAGE_SIZE);
}

int folio_mc_copy(struct folio *dst, struct folio *src)
{
	long nr = folio_nr_pages(src);

	for (long i = 0; i < nr; i++) {
		if (copy_mc_to_kernel((char *)folio_address(dst) + i * PAGE_SIZE,
				      (char *)folio_address(src) + i * PAGE_SIZE, PAGE_SIZE)) {
			/* The bad page is memory-failure handling's to poison. */
			memory_failure_queue(folio_pfn(src) + i, 0);
			return -EHWPOISON;
		}
		cond_resched();
	}
	return 0;
}

void mem_dump_obj(void *object)
{
	const char *type;

	if (kmem_dump_obj(object))
		return;
	if (vmalloc_dump_obj(object))
		return;

	if (is_vmalloc_addr(object))
		type = "vmalloc memory";
	else if (!object)
		type = "NULL pointer";
	else if (ZERO_OR_NULL_PTR(object) && (unsigned long)object == (unsigned long)ZERO_SIZE_PTR)
		type = "zero-size pointer";
	else if ((unsigned long)object >= PAGE_SIZE && virt_addr_valid(object))
		type = "non-slab/vmalloc memory";
	else
		type = "non-paged memory";
	pr_cont(" %s\n", type);
}

/* Readers need a stable set of offline pages; memory offlining writes. */
static DECLARE_RWSEM(page_offline_rwsem);

void page_offline_freeze(void) { down_read(&page_offline_rwsem); }
void page_offline_thaw(void) { up_read(&page_offline_rwsem); }
void page_offline_begin(void) { down_write(&page_offline_rwsem); }
void page_offline_end(void) { up_write(&page_offline_rwsem); }

} // extern "C"
