// In-kernel tests of reaching memory from outside: another task's address
// space read and written page by page, frame mappings looked up entry by
// entry, a function run over a kernel range's entries, user pages placed
// by the memory policy that covers them, and a child's copy of the policy.
#include <arch/tlbflush.h>
#include <korvu/completion.h>
#include <korvu/io.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mempolicy.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mmap_lock.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/vmalloc.h>
#include <korvu/vmstat.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>

namespace memory_access_ktest {

constexpr unsigned long K = PAGE_SIZE;

static void memcpy_fromio_bytes(unsigned char *dst, const void __iomem *src, size_t n)
{
	for (size_t i = 0; i < n; i++)
		dst[i] = (unsigned char)ioread8((const char __iomem *)src + i);
}

static unsigned char pattern(unsigned long i) { return (unsigned char)(i * 7 + (i >> 12)); }

static unsigned long map_anon(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags = 0)
{
	return vm_mmap(nullptr, addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | flags, 0);
}

/* An address space left behind by the task that built it. */
struct Remote {
	struct ktest *t;
	struct mm_struct *mm;
	unsigned long data, ro, stack;
};

static void build_remote(struct mm_struct *mm, void *arg)
{
	Remote *r = (Remote *)arg;
	const struct rlimit stack = {8UL << 20, RLIM_INFINITY};
	static unsigned char buf[4 * K];

	arch_pick_mmap_layout(mm, &stack);
	/* Data, a gap wider than the stack guard, then a stack: a read
	 * running off the data's end must not grow the stack into it. */
	r->data = map_anon(0, 4 * K, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(r->t, !IS_ERR_VALUE(r->data));
	r->stack = map_anon(r->data + 4 * K + stack_guard_gap + 16 * K, 2 * K, PROT_READ | PROT_WRITE,
			    MAP_GROWSDOWN | MAP_FIXED);
	KTEST_ASSERT(r->t, r->stack == r->data + 4 * K + stack_guard_gap + 16 * K);
	r->ro = map_anon(0, K, PROT_READ);
	KTEST_ASSERT(r->t, !IS_ERR_VALUE(r->ro));
	for (unsigned long i = 0; i < sizeof(buf); i++)
		buf[i] = pattern(i);
	KTEST_ASSERT(r->t, copy_to_user((void __user *)r->data, buf, sizeof(buf)) == 0);
	mmget(mm);
	r->mm = mm;
}

static unsigned long region_start(struct mm_struct *mm, unsigned long addr)
{
	mmap_read_lock(mm);
	struct vm_area_struct *vma = vma_lookup(mm, addr);
	unsigned long start = vma ? vma->vm_start : 0;
	mmap_read_unlock(mm);
	return start;
}

KTEST(access_vm, reads_and_writes_another_tasks_memory)
{
	Remote r = {t, nullptr, 0, 0, 0};
	static char buf[10000];

	KTEST_ASSERT(t, ktest_run_on_fresh_mm(build_remote, &r));
	KTEST_ASSERT(t, r.mm != nullptr);
	/* This task is a kernel thread: the memory is not its own. */
	KTEST_EXPECT(t, current->mm != r.mm);

	/* 100 bytes of the first page, then page after page. */
	KTEST_EXPECT_EQ(t, access_remote_vm(r.mm, r.data + K - 100, buf, sizeof(buf), 0), (int)sizeof(buf));
	bool same = true;
	for (unsigned long i = 0; i < sizeof(buf); i++)
		same = same && (unsigned char)buf[i] == pattern(K - 100 + i);
	KTEST_EXPECT(t, same);

	/* Off the end of the data: what was there, and no stack growth into
	 * the guard gap. */
	KTEST_EXPECT_EQ(t, access_remote_vm(r.mm, r.data + 3 * K, buf, (int)(2 * K), 0), (int)K);
	KTEST_EXPECT_EQ(t, region_start(r.mm, r.stack), r.stack);

	/* Just below the stack: it grows down and the read sees zeroes. */
	memset(buf, 0x55, 16);
	KTEST_EXPECT_EQ(t, access_remote_vm(r.mm, r.stack - 2 * K + 8, buf, 16, 0), 16);
	KTEST_EXPECT_EQ(t, region_start(r.mm, r.stack), r.stack - 2 * K);
	KTEST_EXPECT(t, !memchr_inv(buf, 0, 16));

	/* A write into a read-only region needs force, as a debugger's
	 * does; the forced write is seen by later reads. */
	KTEST_EXPECT_EQ(t, access_remote_vm(r.mm, r.ro + 40, (void *)"poke", 4, FOLL_WRITE), 0);
	KTEST_EXPECT_EQ(t, access_remote_vm(r.mm, r.ro + 40, (void *)"poke", 4, FOLL_WRITE | FOLL_FORCE), 4);
	memset(buf, 0, 8);
	KTEST_EXPECT_EQ(t, access_remote_vm(r.mm, r.ro + 38, buf, 8, 0), 8);
	KTEST_EXPECT(t, !memcmp(buf, "\0\0poke\0\0", 8));

	/* Through a task: a kernel thread has no memory to reach. */
	KTEST_EXPECT_EQ(t, access_process_vm(current, r.data, buf, 8, 0), 0);
	mmput(r.mm);
}

/* ---- frame mappings ---- */

static void frames(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct page *rw = alloc_page(GFP_KERNEL), *ro = alloc_page(GFP_KERNEL);
	unsigned long addr = vm_mmap(nullptr, 0, 3 * K, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, 0);
	unsigned long plain = map_anon(0, K, PROT_READ | PROT_WRITE);
	struct follow_pfnmap_args args = {};
	char buf[8];

	KTEST_ASSERT(t, rw && ro && !IS_ERR_VALUE(addr) && !IS_ERR_VALUE(plain));
	memcpy(page_address(rw), "frame!!", 8);
	mmap_write_lock(mm);
	struct vm_area_struct *vma = vma_lookup(mm, addr);
	KTEST_EXPECT_EQ(t, remap_pfn_range(vma, addr, page_to_pfn(rw), K, vma->vm_page_prot), 0);
	KTEST_EXPECT_EQ(t, remap_pfn_range(vma, addr + K, page_to_pfn(ro), K, vm_get_page_prot(VM_READ | VM_SHARED)),
			0);

	const struct {
		struct vm_area_struct *vma;
		unsigned long addr;
		int result;
		unsigned long pfn;
		bool writable;
	} cases[] = {
		{vma, addr + 123, 0, page_to_pfn(rw), true},
		{vma, addr + K, 0, page_to_pfn(ro), false},
		{vma, addr + 2 * K, -EINVAL, 0, false},		/* nothing mapped there */
		{vma, addr + 3 * K, -EINVAL, 0, false},		/* outside the region */
		{vma_lookup(mm, plain), plain, -EINVAL, 0, false},	/* not a frame mapping */
	};
	for (const auto &c : cases) {
		args.vma = c.vma;
		args.address = c.addr;
		KTEST_EXPECT_EQ(t, follow_pfnmap_start(&args), c.result);
		if (c.result)
			continue;
		KTEST_EXPECT_EQ(t, args.pfn, c.pfn);
		KTEST_EXPECT_EQ(t, args.writable, c.writable);
		KTEST_EXPECT(t, args.special && args.ptep != nullptr);
		/* The entry's lock is held until the lookup ends. */
		KTEST_EXPECT(t, spin_is_locked(args.lock));
		follow_pfnmap_end(&args);
	}
	/* Writing to a read-only frame is refused before anything is
	 * mapped; so is an address with no frame. */
	KTEST_EXPECT_EQ(t, generic_access_phys(vma, addr + K, (void *)"x", 1, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, generic_access_phys(vma, addr + 2 * K, buf, 1, 0), -EINVAL);
	mmap_write_unlock(mm);

	KTEST_EXPECT_EQ(t, copy_from_user(buf, (void __user *)addr, 8), 0UL);
	KTEST_EXPECT(t, !memcmp(buf, "frame!!", 8));
	/* Unmapping leaves the frames to their owner. */
	KTEST_EXPECT_EQ(t, vm_munmap(addr, 3 * K), 0);
	KTEST_EXPECT_EQ(t, page_ref_count(rw), 1);
	__free_page(rw);
	__free_page(ro);
}

KTEST(access_vm, frame_mappings_are_looked_up_under_their_entry_lock)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(frames, t));
}

/* The firmware's reset vector: device memory that is no RAM, readable
 * on every machine the tests boot. */
constexpr phys_addr_t FIRMWARE_TAIL = 0xffff0;

static const struct vm_operations_struct phys_access_ops = {.access = generic_access_phys};

static void device_memory(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned long addr = vm_mmap(nullptr, 0, K, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, 0);
	unsigned char got[16] = {}, want[16];
	void __iomem *direct = ioremap(FIRMWARE_TAIL, sizeof(want));

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	if (!direct)
		KTEST_SKIP(t, "no firmware area to map");
	memcpy_fromio_bytes(want, direct, sizeof(want));
	iounmap(direct);
	/* Code is there, not a floating bus: the comparison means something. */
	KTEST_EXPECT(t, memchr_inv(want, 0, sizeof(want)) && memchr_inv(want, 0xff, sizeof(want)));

	mmap_write_lock(mm);
	struct vm_area_struct *vma = vma_lookup(mm, addr);
	vma->vm_ops = &phys_access_ops;
	KTEST_EXPECT_EQ(t, remap_pfn_range(vma, addr, FIRMWARE_TAIL >> PAGE_SHIFT, K, vma->vm_page_prot), 0);
	mmap_write_unlock(mm);

	/* No page records behind it: the region's own access operation. */
	KTEST_EXPECT_EQ(t, access_remote_vm(mm, addr + (FIRMWARE_TAIL & ~PAGE_MASK), got, sizeof(got), 0),
			(int)sizeof(got));
	KTEST_EXPECT(t, !memcmp(got, want, sizeof(got)));
	KTEST_EXPECT_EQ(t, vm_munmap(addr, K), 0);
}

KTEST(access_vm, device_memory_through_the_region_access_operation)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(device_memory, t));
}

/* ---- a function over a kernel range ---- */

struct Apply {
	struct page *pages[2];
	unsigned long base;
	int calls;
	int fail_at;
};

static int map_one(pte_t *pte, unsigned long addr, void *data)
{
	Apply *a = (Apply *)data;

	set_pte_at(&init_mm, addr, pte, pfn_pte(page_to_pfn(a->pages[(addr - a->base) / K]), PAGE_KERNEL));
	a->calls++;
	return 0;
}

static int count_one(pte_t *pte, unsigned long addr, void *data)
{
	Apply *a = (Apply *)data;

	return ++a->calls == a->fail_at ? -EBUSY : 0;
}

static int clear_one(pte_t *pte, unsigned long addr, void *data)
{
	pte_clear(&init_mm, addr, pte);
	return 0;
}

KTEST(apply_range, builds_and_visits_the_entries_of_a_kernel_range)
{
	struct vm_struct *area = get_vm_area(2 * K, VM_IOREMAP);
	Apply a = {{alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)}, 0, 0, 0};

	KTEST_ASSERT(t, area && a.pages[0] && a.pages[1]);
	a.base = (unsigned long)area->addr;
	memset(page_address(a.pages[0]), 0xa0, K);
	memset(page_address(a.pages[1]), 0xa1, K);

	/* Creating: every entry, tables made where missing. */
	KTEST_EXPECT_EQ(t, apply_to_page_range(&init_mm, a.base, 2 * K, map_one, &a), 0);
	KTEST_EXPECT_EQ(t, a.calls, 2);
	KTEST_EXPECT_EQ(t, *(volatile unsigned char *)(a.base + K + 5), 0xa1);
	KTEST_EXPECT_EQ(t, *(volatile unsigned char *)(a.base + 5), 0xa0);

	/* Existing entries only: the cleared one is skipped. */
	a.calls = 0;
	KTEST_EXPECT_EQ(t, apply_to_existing_page_range(&init_mm, a.base, K, clear_one, nullptr), 0);
	flush_tlb_kernel_range(a.base, a.base + K);
	KTEST_EXPECT_EQ(t, apply_to_existing_page_range(&init_mm, a.base, 2 * K, count_one, &a), 0);
	KTEST_EXPECT_EQ(t, a.calls, 1);
	/* A creating walk visits empty entries too; an error stops it. */
	a.calls = 0;
	a.fail_at = 1;
	KTEST_EXPECT_EQ(t, apply_to_page_range(&init_mm, a.base, 2 * K, count_one, &a), -EBUSY);
	KTEST_EXPECT_EQ(t, a.calls, 1);

	KTEST_EXPECT_EQ(t, apply_to_existing_page_range(&init_mm, a.base, 2 * K, clear_one, nullptr), 0);
	flush_tlb_kernel_range(a.base, a.base + 2 * K);
	free_vm_area(area);
	__free_page(a.pages[0]);
	__free_page(a.pages[1]);
}

/* ---- allocation through the policy ---- */

static unsigned long interleave_hits(int nid)
{
	for (int i = 0; i < MAX_NR_ZONES; i++)
		fold_vm_zone_numa_events(&NODE_DATA(nid)->node_zones[i]);
	return sum_zone_numa_event_state(nid, NUMA_INTERLEAVE_HIT);
}

/* The node a user page at addr came from. */
static int node_of(struct ktest *t, unsigned long addr)
{
	struct page *page;
	int nid = NUMA_NO_NODE;

	if (get_user_pages_fast(addr, 1, 0, &page) == 1) {
		nid = page_to_nid(page);
		put_page(page);
	}
	KTEST_EXPECT(t, nid != NUMA_NO_NODE);
	return nid;
}

static void policy_faults(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	const int nid = numa_node_id();
	nodemask_t nodes;
	unsigned long own, plain, before;
	char c;

	nodes_clear(nodes);
	node_set(nid, nodes);
	own = map_anon(0, K, PROT_READ | PROT_WRITE);
	plain = map_anon(0, 2 * K, PROT_READ | PROT_WRITE | PROT_EXEC);
	KTEST_ASSERT(t, !IS_ERR_VALUE(own) && !IS_ERR_VALUE(plain));

	/* An interleave policy over this node, given to one region only. */
	KTEST_ASSERT(t, do_set_mempolicy(MPOL_INTERLEAVE, 0, &nodes) == 0);
	struct mempolicy *pol = mpol_dup(current->mempolicy);
	numa_default_policy();
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(pol));
	mmap_write_lock(mm);
	vma_lookup(mm, own)->vm_policy = pol;
	mmap_write_unlock(mm);

	before = interleave_hits(nid);
	KTEST_EXPECT_EQ(t, clear_user((void __user *)own, 1), 0UL);
	KTEST_EXPECT_EQ(t, interleave_hits(nid), before + 1);
	KTEST_EXPECT_EQ(t, node_of(t, own), nid);
	/* The region without one follows the task's default policy. */
	KTEST_EXPECT_EQ(t, clear_user((void __user *)plain, 1), 0UL);
	KTEST_EXPECT_EQ(t, interleave_hits(nid), before + 1);

	/* Then the task's own policy: a write after a read replaces the
	 * zero page by a page placed by it. */
	KTEST_ASSERT(t, do_set_mempolicy(MPOL_INTERLEAVE, 0, &nodes) == 0);
	KTEST_EXPECT_EQ(t, copy_from_user(&c, (void __user *)(plain + K), 1), 0UL);
	KTEST_EXPECT_EQ(t, interleave_hits(nid), before + 1);
	KTEST_EXPECT_EQ(t, clear_user((void __user *)(plain + K), 1), 0UL);
	KTEST_EXPECT_EQ(t, interleave_hits(nid), before + 2);
	KTEST_EXPECT_EQ(t, node_of(t, plain + K), nid);
	numa_default_policy();
	KTEST_EXPECT(t, current->mempolicy == nullptr);
}

KTEST(policy_alloc, faults_place_pages_by_the_covering_policy)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(policy_faults, t));
}

/* What a forked child finds of its parent's policy. */
struct ChildPolicy {
	struct completion ran;
	struct mempolicy *parent_pol, *pol;
	bool equal;
};

static int note_policy(void *arg)
{
	ChildPolicy *c = (ChildPolicy *)arg;

	c->pol = current->mempolicy;
	c->equal = __mpol_equal(c->pol, c->parent_pol);
	/* Its own copy: dropping it leaves the parent's alone. */
	numa_default_policy();
	complete(&c->ran);
	return 0;
}

KTEST(policy_alloc, a_forked_child_gets_its_own_copy_of_the_policy)
{
	ChildPolicy c = {};
	nodemask_t nodes;

	nodes_clear(nodes);
	node_set(numa_node_id(), nodes);
	init_completion(&c.ran);
	KTEST_ASSERT(t, do_set_mempolicy(MPOL_BIND, 0, &nodes) == 0);
	c.parent_pol = current->mempolicy;
	KTEST_ASSERT(t, kernel_thread(note_policy, &c, "ktest_mpol", SIGCHLD) > 1);
	wait_for_completion(&c.ran);
	KTEST_EXPECT(t, c.pol != nullptr && c.pol != c.parent_pol);
	KTEST_EXPECT(t, c.equal);
	KTEST_EXPECT_EQ(t, atomic_read(&c.parent_pol->refcnt), 1);
	KTEST_EXPECT_EQ(t, c.parent_pol->mode, (unsigned short)MPOL_BIND);
	numa_default_policy();
}

} // namespace memory_access_ktest

namespace pagefault_section_ktest {

struct Probe {
	volatile int seen = -1;
};

static int look(void *data)
{
	((Probe *)data)->seen = pagefault_disabled() ? 1 : 0;
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

/* A section without page faults is the task's own: another task, here
 * one that runs while this one sits in the section, still takes its
 * faults, and the section's end is seen by the task that began it. */
KTEST(uaccess, pagefault_section_belongs_to_its_task)
{
	Probe p;

	pagefault_disable();
	KTEST_EXPECT(t, pagefault_disabled());
	struct task_struct *k = kthread_run(look, &p, "pfsection");
	KTEST_ASSERT(t, !IS_ERR(k));
	for (int i = 0; i < 2000 && p.seen < 0; i++)
		schedule_timeout_uninterruptible(1);
	pagefault_enable();
	kthread_stop(k);
	KTEST_EXPECT_EQ(t, p.seen, 0);
	KTEST_EXPECT(t, !pagefault_disabled());
}

} // namespace pagefault_section_ktest
