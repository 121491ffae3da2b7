/* In-kernel tests of calls that need user memory and a descriptor table:
 * the body runs in a kernel thread on a fresh address space with a few
 * user pages and a ramfs of its own as root. */
#pragma once

#include <korvu/err.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/fs_file.h>
#include <korvu/sched.h>
#include <korvu/task_work.h>
#include <korvu/mm.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>

#include "ramfs_fixture.h"
#include "test_root.h"

constexpr unsigned long USER_AREA_SIZE = 4 * PAGE_SIZE;

namespace user_page_detail {

template <typename Body> struct Call {
	struct ktest *t;
	Body *body;
};

template <typename Body> void trampoline(struct mm_struct *mm, void *arg)
{
	auto *c = (Call<Body> *)arg;
	struct ktest *t = c->t;
	const struct rlimit stack = {8UL << 20, RLIM_INFINITY};
	arch_pick_mmap_layout(mm, &stack);
	unsigned long base = vm_mmap(nullptr, 0, USER_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(base));
	TestRoot root(ramfs_test_mount(nullptr));
	KTEST_ASSERT(t, root.ok());
	(*c->body)((char __user *)base);
}

} // namespace user_page_detail

/* Lets the files dropped so far finish closing: kernel threads release
 * them through the delayed list, others on their own task work. */
static inline void settle_fput()
{
	if (current->flags & PF_KTHREAD)
		flush_delayed_fput();
	else
		task_work_run();
}

/* Runs body(start of the user area) and waits for it. */
template <typename Body> void run_with_user_page(struct ktest *t, Body body)
{
	user_page_detail::Call<Body> c = {t, &body};
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(user_page_detail::trampoline<Body>, &c));
}
