// The layout of a new program's address space: top-down below the stack,
// or the legacy bottom-up layout, with randomised bases for 64-bit and
// 32-bit calls.
#include <arch/page.h>
#include <arch/processor.h>
#include <korvu/compat.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <uapi/korvu/resource.h>

extern "C" {

unsigned long mmap_rnd_bits = 28;
unsigned long mmap_rnd_compat_bits = 8;
int sysctl_legacy_va_layout;

#define ADDR_COMPAT_LAYOUT 0x0200000
#define ADDR_32BIT_3GB_LIMIT 0x08000000 /* the 3-GiB limit personality bit */

/* The default map window: placement bases stay below it even with five
 * levels. */
#define DEFAULT_MAP_WINDOW ((1UL << 47) - PAGE_SIZE)

unsigned long task_size_32bit(void)
{
	return (current->personality & ADDR_32BIT_3GB_LIMIT) ? 0xc0000000UL : 0xffffe000UL;
}

unsigned long task_size_64bit(int full_addr_space) { return full_addr_space ? task_size_max() : DEFAULT_MAP_WINDOW; }

static unsigned long random_bits(unsigned int bits)
{
	return (unsigned long)(get_random_u64() & ((1UL << bits) - 1));
}

/* Random pages to move a base by, when the task randomises. */
static unsigned long mmap_rnd(unsigned int bits)
{
	return (current->flags & PF_RANDOMIZE) ? random_bits(bits) << PAGE_SHIFT : 0;
}

/* A 32-bit program's space takes fewer random bits. */
unsigned long arch_mmap_rnd(void)
{
	return mmap_rnd((unsigned int)(test_thread_flag(TF_ADDR32) ? mmap_rnd_compat_bits : mmap_rnd_bits));
}

static bool mmap_is_legacy(void)
{
	return (current->personality & ADDR_COMPAT_LAYOUT) || sysctl_legacy_va_layout;
}

/* Below the stack: its limit plus the guard gap and its largest random
 * offset, at least 128 MiB and at most five sixths of the space. */
static unsigned long mmap_base(unsigned long rnd, unsigned long task_size, unsigned long stack_limit)
{
	unsigned long gap = stack_limit;
	unsigned long pad = stack_guard_gap;
	const unsigned long gap_min = 128UL << 20, gap_max = (task_size / 6) * 5;

	if (current->flags & PF_RANDOMIZE)
		pad += task_size == DEFAULT_MAP_WINDOW ? 0x3fffff000UL : 0x7ff000UL;
	if (gap + pad > gap)
		gap += pad;
	gap = clamp(gap, gap_min, gap_max);
	return PAGE_ALIGN(task_size - gap - rnd);
}

static void arch_pick_mmap_base(unsigned long *base, unsigned long *legacy_base, unsigned long random_factor,
				unsigned long task_size, unsigned long stack_limit)
{
	*legacy_base = PAGE_ALIGN(task_size / 3) + random_factor;
	if (mmap_is_legacy())
		*base = *legacy_base;
	else
		*base = mmap_base(random_factor, task_size, stack_limit);
}

void arch_pick_mmap_layout(struct mm_struct *mm, const struct rlimit *rlim_stack)
{
	if (mmap_is_legacy())
		clear_bit(MMF_TOPDOWN, &mm->flags);
	else
		set_bit(MMF_TOPDOWN, &mm->flags);
	arch_pick_mmap_base(&mm->mmap_base, &mm->mmap_legacy_base, arch_mmap_rnd(), DEFAULT_MAP_WINDOW,
			    rlim_stack->rlim_cur);
	arch_pick_mmap_base(&mm->mmap_compat_base, &mm->mmap_compat_legacy_base,
			    mmap_rnd((unsigned int)mmap_rnd_compat_bits), task_size_32bit(), rlim_stack->rlim_cur);
}

/* Whether [addr, addr + len) lies on one side of the default window. */
bool mmap_address_hint_valid(unsigned long addr, unsigned long len)
{
	if (task_size_max() - len < addr)
		return false;
	return (addr > DEFAULT_MAP_WINDOW) == (addr + len > DEFAULT_MAP_WINDOW);
}

const char *arch_vma_name(struct vm_area_struct *vma) { return nullptr; }

/* The placement base of the calling interface: 32-bit calls have their
 * own pair. */
unsigned long get_mmap_base(int is_legacy)
{
	struct mm_struct *mm = current->mm;

	if (in_compat_syscall())
		return is_legacy ? mm->mmap_compat_legacy_base : mm->mmap_compat_base;
	return is_legacy ? mm->mmap_legacy_base : mm->mmap_base;
}

/* Physical ranges a memory device may read or write: those the direct
 * mapping covers, which ends with the last low frame. */
int valid_phys_addr_range(phys_addr_t addr, size_t count)
{
	return addr + count - 1 <= ((phys_addr_t)max_low_pfn << PAGE_SHIFT) - 1;
}

/* Physical ranges it may map: anything the processor can address. */
int valid_mmap_phys_addr_range(unsigned long pfn, size_t count)
{
	return (pfn + (count >> PAGE_SHIFT)) < (1UL << (boot_cpu_data.x86_phys_bits - PAGE_SHIFT));
}

} // extern "C"
