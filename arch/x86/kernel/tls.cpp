// The three per-thread TLS slots of the GDT (entries 12 to 14) and the
// calls that fill and read them. A thread's slots are loaded into the
// CPU's GDT on every switch to it, and here when it changes its own.
#include <arch/desc.h>
#include <arch/processor.h>
#include <arch/segment.h>
#include <arch/tls.h>
#include <arch/traps.h>
#include <korvu/errno.h>
#include <korvu/preempt.h>
#include <korvu/regset.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>

#include "tls.h"

static inline struct desc_struct *tls_slot(struct task_struct *p, int i)
{
	static_assert(sizeof(struct tls_desc) == sizeof(struct desc_struct));
	return reinterpret_cast<struct desc_struct *>(&p->thread.tls_array[i]);
}

static int get_free_idx(void)
{
	for (int idx = 0; idx < GDT_ENTRY_TLS_ENTRIES; idx++)
		if (!current->thread.tls_array[idx].raw)
			return idx + GDT_ENTRY_TLS_MIN;
	return -ESRCH;
}

static void load_tls_current(void) { load_tls(&current->thread, raw_smp_processor_id()); }

extern "C" {

void set_tls_desc(struct task_struct *p, int idx, const struct user_desc *info, int n)
{
	/* The reload must happen on the CPU the task runs on. */
	preempt_disable();
	for (int i = 0; i < n; i++, info++) {
		struct desc_struct *desc = tls_slot(p, idx - GDT_ENTRY_TLS_MIN + i);

		if (LDT_empty(info) || LDT_zero(info))
			memset(desc, 0, sizeof(*desc));
		else
			ldt_desc_fill(desc, info);
	}
	if (p == current)
		load_tls_current();
	preempt_enable();
}

int do_set_thread_area(struct task_struct *p, int idx, struct user_desc __user *u_info, int can_allocate)
{
	struct user_desc info;
	unsigned short sel;

	if (copy_from_user(&info, u_info, sizeof(info)))
		return -EFAULT;
	if (!tls_desc_check(&info))
		return -EINVAL;

	if (idx == -1)
		idx = (int)info.entry_number;
	if (idx == -1 && can_allocate) {
		idx = get_free_idx();
		if (idx < 0)
			return idx;
		if (put_user((unsigned int)idx, &u_info->entry_number))
			return -EFAULT;
	}
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;

	set_tls_desc(p, idx, &info, 1);

	/* A segment register that holds the selector keeps a copy of the old
	 * descriptor until it is loaded again. */
	sel = (unsigned short)(idx * 8 + 3);
	if (p == current) {
		if (savesegment(ds) == sel)
			loadsegment(ds, sel);
		if (savesegment(es) == sel)
			loadsegment(es, sel);
		if (savesegment(fs) == sel)
			loadsegment(fs, sel);
		if (savesegment(gs) == sel)
			asm_load_gs_index(sel);
	} else {
		if (p->thread.fsindex == sel)
			p->thread.fsbase = info.base_addr;
		if (p->thread.gsindex == sel)
			p->thread.gsbase = info.base_addr;
	}
	return 0;
}

int do_get_thread_area(struct task_struct *p, int idx, struct user_desc __user *u_info)
{
	struct user_desc info;

	if (idx == -1 && get_user(idx, &u_info->entry_number))
		return -EFAULT;
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;

	fill_user_desc(&info, idx, tls_slot(p, idx - GDT_ENTRY_TLS_MIN));
	if (copy_to_user(u_info, &info, sizeof(info)))
		return -EFAULT;
	return 0;
}

/* One past the highest slot in use: 3, 2, 1 or 0. */
int regset_tls_active(struct task_struct *target, const struct user_regset *regset)
{
	int n = GDT_ENTRY_TLS_ENTRIES;

	while (n > 0 && !target->thread.tls_array[n - 1].raw)
		n--;
	return n;
}

int regset_tls_get(struct task_struct *target, const struct user_regset *regset, struct membuf to)
{
	for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES && to.left; i++) {
		struct user_desc info;

		fill_user_desc(&info, GDT_ENTRY_TLS_MIN + i, tls_slot(target, i));
		membuf_write(&to, &info, sizeof(info));
	}
	return 0;
}

int regset_tls_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, const void *kbuf, const void __user *ubuf)
{
	struct user_desc infobuf[GDT_ENTRY_TLS_ENTRIES] = {};
	const struct user_desc *info;

	if (pos >= GDT_ENTRY_TLS_ENTRIES * sizeof(struct user_desc) || (pos % sizeof(struct user_desc)) ||
	    (count % sizeof(struct user_desc)) || count > sizeof(infobuf) - pos)
		return -EINVAL;
	if (kbuf) {
		info = (const struct user_desc *)kbuf;
	} else {
		if (copy_from_user(infobuf, ubuf, count))
			return -EFAULT;
		info = infobuf;
	}
	/* Nothing is written unless every description is valid. */
	for (unsigned int i = 0; i < count / sizeof(struct user_desc); i++)
		if (!tls_desc_check(&info[i]))
			return -EINVAL;
	set_tls_desc(target, GDT_ENTRY_TLS_MIN + pos / sizeof(struct user_desc), info,
		     count / sizeof(struct user_desc));
	return 0;
}

} // extern "C"

SYSCALL_DEFINE1(set_thread_area, struct user_desc __user *, u_info)
{
	return do_set_thread_area(current, -1, u_info, 1);
}

SYSCALL_DEFINE1(get_thread_area, struct user_desc __user *, u_info)
{
	return do_get_thread_area(current, -1, u_info);
}
