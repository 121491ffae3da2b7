// The x86 side of mapping memory: mmap with a byte offset, and where new
// mappings go in the bottom-up and top-down layouts, with the alignment of
// file mappings some AMD processors need.
//
// Both searches run with mmap_lock held by the caller (for writing, from
// do_mmap or mremap); they read the region tree and the task's layout bases.
#include <arch/mmap_align.h>
#include <arch/page.h>
#include <arch/ptrace.h>
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <uapi/korvu/mman.h>

/* The personality bit that limits a 32-bit task to 3 GiB. */
#define ADDR_LIMIT_3GB 0x08000000

extern "C" {

/* Filled by the processor set-up; -1 until it decides. */
struct va_alignment va_align = {.flags = -1, .mask = 0, .bits = 0};

unsigned long get_align_mask(void)
{
	int width_bit = test_thread_flag(TF_ADDR32) ? ALIGN_VA_32 : ALIGN_VA_64;

	if (va_align.flags < 0 || !(va_align.flags & width_bit))
		return 0;
	if (!(current->flags & PF_RANDOMIZE))
		return 0;
	return va_align.mask;
}

int control_va_addr_alignment(char *str)
{
	if (va_align.flags < 0 || !*str)
		return 1;
	if (*str == '=')
		str++;
	if (!strcmp(str, "32"))
		va_align.flags = ALIGN_VA_32;
	else if (!strcmp(str, "64"))
		va_align.flags = ALIGN_VA_64;
	else if (!strcmp(str, "off"))
		va_align.flags = 0;
	else if (!strcmp(str, "on"))
		va_align.flags = ALIGN_VA_32 | ALIGN_VA_64;
	else
		pr_warn("invalid option value: 'align_va_addr=%s'\n", str);
	return 1;
}
__setup("align_va_addr=", control_va_addr_alignment);

} // extern "C"

/* The largest user address: the full space, with five levels when on. */
static unsigned long user_space_top() { return task_size_64bit(1); }

/* Where a mapping ends for placement: its start less the guard a growing
 * stack (or a shadow stack) keeps free below itself. */
static unsigned long gap_before(const struct vm_area_struct *vma)
{
	unsigned long guard = 0;

	if (vma->vm_flags & VM_GROWSDOWN)
		guard = stack_guard_gap;
	else if (vma->vm_flags & VM_SHADOW_STACK)
		guard = PAGE_SIZE;
	return vma->vm_start > guard ? vma->vm_start - guard : 0;
}

/* Whether [addr, addr + len) stays clear of the first mapping above addr. */
static bool fits_below_next(unsigned long addr, unsigned long len)
{
	struct vm_area_struct *vma = find_vma(current->mm, addr);

	return !vma || addr + len <= gap_before(vma);
}

/* The alignment and the start gap both searches ask for. */
static void fill_request(struct vm_unmapped_area_info *info, struct file *filp, unsigned long pgoff,
			 vm_flags_t vm_flags)
{
	info->start_gap = (vm_flags & VM_SHADOW_STACK) ? PAGE_SIZE : 0;
	info->align_offset = pgoff << PAGE_SHIFT;
	if (filp) {
		info->align_mask = get_align_mask();
		info->align_offset += va_align.bits & get_align_mask();
	}
}

static bool in_64bit_call() { return !in_compat_syscall(); }

extern "C" {

unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags, vm_flags_t vm_flags)
{
	struct vm_unmapped_area_info info = {};
	unsigned long begin, end;

	if (flags & MAP_FIXED)
		return addr;
	if (in_64bit_call() && (flags & MAP_32BIT)) {
		/* The low window some programs need for 32-bit pointers. */
		begin = 0x40000000;
		end = 0x80000000;
		if (current->flags & PF_RANDOMIZE)
			begin = randomize_page(begin, 0x02000000);
	} else {
		begin = get_mmap_base(1);
		end = in_compat_syscall() ? task_size_32bit() : task_size_64bit(addr > task_size_64bit(0));
	}
	if (len > end)
		return -ENOMEM;
	if (addr) {
		addr = PAGE_ALIGN(addr);
		if (end - len >= addr && fits_below_next(addr, len))
			return addr;
	}
	info.length = len;
	info.low_limit = begin;
	info.high_limit = end;
	fill_request(&info, filp, pgoff, vm_flags);
	return vm_unmapped_area(&info);
}

unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr0, unsigned long len,
					     unsigned long pgoff, unsigned long flags, vm_flags_t vm_flags)
{
	struct vm_unmapped_area_info info = {};
	unsigned long addr = addr0, limit;

	if (!test_thread_flag(TF_ADDR32))
		limit = user_space_top();
	else
		limit = (current->personality & ADDR_LIMIT_3GB) ? 0xc0000000UL : 0xffffe000UL;
	if (len > limit)
		return -ENOMEM;
	if (flags & MAP_FIXED)
		return addr;
	if (in_64bit_call() && (flags & MAP_32BIT))
		goto bottomup;
	if (addr) {
		addr &= PAGE_MASK;
		if (mmap_address_hint_valid(addr, len) && fits_below_next(addr, len))
			return addr;
	}
	info.flags = VM_UNMAPPED_AREA_TOPDOWN;
	info.length = len;
	info.low_limit = (in_64bit_call() && (flags & MAP_ABOVE4G)) ? 0x100000000UL : PAGE_SIZE;
	info.high_limit = get_mmap_base(0);
	fill_request(&info, filp, pgoff, vm_flags);
	/* A hint above the default window opens the space above it. */
	if (addr > task_size_64bit(0) && in_64bit_call())
		info.high_limit += user_space_top() - task_size_64bit(0);
	addr = vm_unmapped_area(&info);
	if (!offset_in_page(addr))
		return addr;
bottomup:
	/* No room below the base (or a low-window request): search upwards
	 * from the legacy base, without a start gap. */
	return arch_get_unmapped_area(filp, addr0, len, pgoff, flags, 0);
}

/* mmap(addr, len, prot, flags, fd, offset): the offset in bytes, whole
 * pages only. */
long __x64_sys_mmap(const struct pt_regs *regs)
{
	unsigned long off = regs->r9;

	if (off & ~PAGE_MASK)
		return -EINVAL;
	return (long)ksys_mmap_pgoff(regs->di, regs->si, regs->dx, regs->r10, regs->r8, off >> PAGE_SHIFT);
}

} // extern "C"
