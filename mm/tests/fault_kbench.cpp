// Guest instructions of page faults: the first touch of a fresh anonymous
// page, and the copy-on-write of the zero page after a read. Each fault is
// taken by a one-byte user copy from a kernel thread on a fresh address
// space.
#include <arch/page.h>
#include <korvu/kbench.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>

namespace fault_kbench {

constexpr unsigned long K = PAGE_SIZE;

struct bench_call {
	struct kbench *b;
	bool cow;
};

static void fault_pages(struct mm_struct *mm, void *arg)
{
	struct bench_call *c = (struct bench_call *)arg;
	struct kbench *b = c->b;
	const struct rlimit stack = {8UL << 20, RLIM_INFINITY};
	unsigned long addr;
	char v = 1;

	arch_pick_mmap_layout(mm, &stack);
	addr = vm_mmap(nullptr, 0, b->ops * K, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	if (IS_ERR_VALUE(addr))
		KBENCH_SKIP(b, "no address space room");
	/* Copy-on-write of the zero page: every page read first. */
	if (c->cow)
		for (unsigned long i = 0; i < b->ops; i++)
			if (copy_from_user(&v, (void __user *)(addr + i * K), 1))
				KBENCH_SKIP(b, "read fault failed");
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		if (copy_to_user((void __user *)(addr + i * K), &v, 1))
			break;
	kbench_stop(b);
}

KBENCH(fault_anon_first_touch, 256)
{
	struct bench_call c = {b, false};

	if (!ktest_run_on_fresh_mm(fault_pages, &c))
		KBENCH_SKIP(b, "no address space");
}

KBENCH(fault_anon_cow_zero_page, 256)
{
	struct bench_call c = {b, true};

	if (!ktest_run_on_fresh_mm(fault_pages, &c))
		KBENCH_SKIP(b, "no address space");
}

} // namespace fault_kbench
