// The three per-thread TLS slots of the GDT (entries 12 to 14) and the
// calls that fill and read them. A thread's slots are loaded into the
// CPU's GDT on every switch to it, and here when it changes its own.
#include <arch/desc.h>
#include <arch/processor.h>
#include <arch/segment.h>
#include <arch/traps.h>
#include <korvu/errno.h>
#include <korvu/preempt.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>

#include "tls.h"

#define loadsegment(seg, v) asm volatile("movl %k0, %%" #seg : : "r"((unsigned int)(v)) : "memory")

/* The selector a segment register holds. */
#define savesegment(seg)                                                                                 \
	({                                                                                               \
		unsigned short __v;                                                                      \
		asm volatile("movw %%" #seg ", %0" : "=r"(__v));                                         \
		__v;                                                                                     \
	})

static inline struct desc_struct *tls_slot(struct task_struct *p, int i)
{
	static_assert(sizeof(struct tls_desc) == sizeof(struct desc_struct));
	return reinterpret_cast<struct desc_struct *>(&p->thread.tls_array[i]);
}

/* TLS slots hold 32-bit data segments only; empty and zero descriptions
 * clear a slot. */
static bool tls_desc_okay(const struct user_desc *info)
{
	if (LDT_empty(info) || LDT_zero(info))
		return true;
	if (!info->seg_32bit)
		return false;
	if (info->contents > 1)
		return false;
	if (info->seg_not_present)
		return false;
	return true;
}

static int get_free_idx(void)
{
	for (int idx = 0; idx < GDT_ENTRY_TLS_ENTRIES; idx++)
		if (!current->thread.tls_array[idx].raw)
			return idx + GDT_ENTRY_TLS_MIN;
	return -ESRCH;
}

static void load_tls_current(void)
{
	u64 *gdt = get_current_gdt_rw();

	for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
		gdt[GDT_ENTRY_TLS_MIN + i] = current->thread.tls_array[i].raw;
}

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
	if (!tls_desc_okay(&info))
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

void fill_user_desc(struct user_desc *info, int idx, const struct desc_struct *desc)
{
	memset(info, 0, sizeof(*info));
	info->entry_number = idx;
	info->base_addr = get_desc_base(desc);
	info->limit = desc->limit0 | (desc->limit1 << 16);
	info->seg_32bit = desc->d;
	info->contents = desc->type >> 2;
	info->read_exec_only = !(desc->type & 2);
	info->limit_in_pages = desc->g;
	info->seg_not_present = !desc->p;
	info->useable = desc->avl;
	info->lm = desc->l;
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

} // extern "C"

SYSCALL_DEFINE1(set_thread_area, struct user_desc __user *, u_info)
{
	return do_set_thread_area(current, -1, u_info, 1);
}

SYSCALL_DEFINE1(get_thread_area, struct user_desc __user *, u_info)
{
	return do_get_thread_area(current, -1, u_info);
}
