// Looking at vmalloc memory from outside: reading it with holes as zeros,
// the /proc/vmallocinfo text, owner reports, the congruent areas of the
// per-CPU allocator and the areas registered before the allocator runs.
#include <korvu/bitmap.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/nodemask.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/init.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/uio.h>

#include "vmalloc_internal.h"

extern "C" {

struct vm_struct *vmlist;

/* ---- reading ---- */

static size_t zero_iter(struct iov_iter *iter, size_t count)
{
	size_t remains = count;

	while (remains > 0) {
		size_t num = min_t(size_t, remains, PAGE_SIZE);
		size_t copied = iov_iter_zero(num, iter);

		remains -= copied;
		if (copied < num)
			break;
	}
	return count - remains;
}

/* Zeros for the hole before the next data at next; false when the
 * iterator took less or nothing remains. */
static bool zero_gap(struct iov_iter *iter, const char **addr, const char *next, size_t *remains)
{
	size_t to_zero = min_t(size_t, next - *addr, *remains);
	size_t zeroed = zero_iter(iter, to_zero);

	*addr += zeroed;
	*remains -= zeroed;
	return *remains && zeroed == to_zero;
}

/* Page by page; unmapped pages read as zeros, and the copy never faults. */
static size_t aligned_vread_iter(struct iov_iter *iter, const char *addr, size_t count)
{
	size_t remains = count;

	while (remains > 0) {
		unsigned long offset = offset_in_page((unsigned long)addr);
		size_t length = min_t(size_t, PAGE_SIZE - offset, remains);
		struct page *page = vmalloc_to_page(addr);
		size_t copied;

		if (page)
			copied = copy_page_to_iter_nofault(page, (unsigned int)offset, length, iter);
		else
			copied = zero_iter(iter, length);

		addr += copied;
		remains -= copied;
		if (copied != length)
			break;
	}
	return count - remains;
}

/* Only the pages of a block that are handed out hold data. */
static size_t vmap_ram_vread_iter(struct iov_iter *iter, const char *addr, size_t count, unsigned long flags)
{
	size_t remains = count;
	struct vmap_block *vb;
	unsigned int rs, re;

	if (!(flags & VMAP_AREA_BLOCK))
		return aligned_vread_iter(iter, addr, count);

	vb = vmap_block_of((unsigned long)addr);
	if (!vb)
		goto finished_zero;

	spin_lock(&vb->lock);
	if (bitmap_empty(vb->used_map, VMAP_BBMAP_BITS)) {
		spin_unlock(&vb->lock);
		goto finished_zero;
	}

	for_each_set_bitrange(rs, re, vb->used_map, VMAP_BBMAP_BITS) {
		const char *start = (const char *)vb->va->va_start + ((unsigned long)rs << PAGE_SHIFT);
		const char *run_end = (const char *)vb->va->va_start + ((unsigned long)re << PAGE_SHIFT);
		size_t n, copied;

		if (!remains)
			goto finished;
		if (run_end <= addr)
			continue;

		if (addr < start && !zero_gap(iter, &addr, start, &remains))
			goto finished;

		/* From addr, which may be in the middle of the run. */
		n = min_t(size_t, run_end - addr, remains);
		copied = aligned_vread_iter(iter, addr, n);
		addr += copied;
		remains -= copied;
		if (copied != n)
			goto finished;
	}
	spin_unlock(&vb->lock);

finished_zero:
	return count - remains + zero_iter(iter, remains);
finished:
	spin_unlock(&vb->lock);
	return count - remains;
}

long vread_iter(struct iov_iter *iter, const char *addr, size_t count)
{
	struct vmap_node *vn;
	struct vmap_area *va;
	unsigned long next;
	size_t remains;

	if ((unsigned long)addr + count < count)
		count = -(unsigned long)addr;
	remains = count;

	vn = find_vmap_area_exceed_addr_lock((unsigned long)addr, &va);
	if (!vn)
		goto finished_zero;
	if ((unsigned long)addr + remains <= va->va_start)
		goto finished_zero;

	do {
		struct vm_struct *vm;
		unsigned long flags;
		const char *vaddr;
		size_t size, n, copied;

		if (!remains)
			goto finished;

		vm = va->vm;
		flags = va->flags & VMAP_FLAGS_MASK;
		/* A block area is always a vm_map_ram area too. */
		WARN_ON(flags == VMAP_AREA_BLOCK);

		if (!vm && !flags)
			goto next_va;
		if (vm && (vm->flags & VM_NOT_READY))
			goto next_va;
		smp_rmb();

		vaddr = (const char *)va->va_start;
		size = vm ? get_vm_area_size(vm) : va->va_end - va->va_start;
		if (addr >= vaddr + size)
			goto next_va;

		if (addr < vaddr && !zero_gap(iter, &addr, vaddr, &remains))
			goto finished;

		n = min_t(size_t, vaddr + size - addr, remains);
		if (flags & VMAP_AREA_RAM)
			copied = vmap_ram_vread_iter(iter, addr, n, flags);
		else if (!(vm && (vm->flags & (VM_IOREMAP | VM_SPARSE_AREA))))
			copied = aligned_vread_iter(iter, addr, n);
		else
			/* Device memory is never read behind a driver's back. */
			copied = zero_iter(iter, n);

		addr += copied;
		remains -= copied;
		if (copied != n)
			goto finished;
next_va:
		next = va->va_end;
		spin_unlock(&vn->busy.lock);
	} while ((vn = find_vmap_area_exceed_addr_lock(next, &va)));

finished_zero:
	if (vn)
		spin_unlock(&vn->busy.lock);
	return (long)(count - remains + zero_iter(iter, remains));
finished:
	spin_unlock(&vn->busy.lock);
	return (long)(count - remains);
}

/* ---- mapping into user space ---- */

/*
 * Maps size bytes of the user-mappable area at kaddr, from page pgoff on,
 * into the user region at uaddr. Caller holds the region's mmap_lock for
 * writing. Pages inserted before a failure stay inserted.
 */
int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr, unsigned long pgoff,
				unsigned long size)
{
	struct vm_struct *area;
	unsigned long off, end_index;

	if (__builtin_mul_overflow(pgoff, PAGE_SIZE, &off))
		return -EINVAL;
	size = PAGE_ALIGN(size);
	if (!PAGE_ALIGNED(uaddr) || !PAGE_ALIGNED(kaddr))
		return -EINVAL;

	area = find_vm_area(kaddr);
	if (!area)
		return -EINVAL;
	/* Only memory handed out for user mapping may go there. */
	if (!(area->flags & (VM_USER | VM_COHERENT)))
		return -EINVAL;
	if (__builtin_add_overflow(off, size, &end_index) || end_index > get_vm_area_size(area))
		return -EINVAL;

	kaddr = (char *)kaddr + off;
	for (unsigned long done = 0; done < size; done += PAGE_SIZE) {
		struct page *page = vmalloc_to_page((char *)kaddr + done);
		int ret = vm_insert_page(vma, uaddr + done, page);

		if (ret)
			return ret;
	}
	vm_flags_set(vma, VM_DONTEXPAND | VM_DONTDUMP);
	return 0;
}

int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff)
{
	return remap_vmalloc_range_partial(vma, vma->vm_start, addr, pgoff, vma->vm_end - vma->vm_start);
}

/* ---- reports ---- */

bool vmalloc_dump_obj(void *object)
{
	unsigned long addr = PAGE_ALIGN((unsigned long)object);
	struct vmap_node *vn = addr_to_node(addr);
	struct vmap_area *va;
	const void *caller;
	unsigned long start;
	unsigned int nr_pages;

	if (!vmap_initialized || !spin_trylock(&vn->busy.lock))
		return false;
	va = __find_vmap_area(addr, &vn->busy.root);
	if (!va || !va->vm) {
		spin_unlock(&vn->busy.lock);
		return false;
	}
	start = (unsigned long)va->vm->addr;
	caller = va->vm->caller;
	nr_pages = va->vm->nr_pages;
	spin_unlock(&vn->busy.lock);

	pr_cont(" %u-page vmalloc region starting at %#lx allocated at %pS\n", nr_pages, start, caller);
	return true;
}

static void show_numa_info(struct seq_file *m, struct vm_struct *v, unsigned int *counters)
{
	unsigned int step = 1U << v->page_order;
	int nr;

	if (!counters)
		return;
	memset(counters, 0, nr_node_ids * sizeof(unsigned int));
	for (unsigned int i = 0; i < v->nr_pages; i += step)
		counters[page_to_nid(v->pages[i])] += step;
	for_each_node_state(nr, N_NORMAL_MEMORY)
		if (counters[nr])
			seq_printf(m, " N%u=%u", nr, counters[nr]);
}

int vmalloc_info_show(struct seq_file *m, void *p)
{
	unsigned int *counters = (unsigned int *)kmalloc(nr_node_ids * sizeof(unsigned int), GFP_KERNEL);
	struct vmap_area *va;

	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		struct vmap_node *vn = &vmap_nodes[i];

		spin_lock(&vn->busy.lock);
		list_for_each_entry(va, &vn->busy.head, list) {
			struct vm_struct *v = va->vm;

			if (!v) {
				if (va->flags & VMAP_AREA_RAM)
					seq_printf(m, "0x%pK-0x%pK %7ld vm_map_ram\n", (void *)va->va_start,
						   (void *)va->va_end, (long)(va->va_end - va->va_start));
				continue;
			}
			if (v->flags & VM_NOT_READY)
				continue;
			smp_rmb();

			seq_printf(m, "0x%pK-0x%pK %7ld", v->addr, (char *)v->addr + v->size, (long)v->size);
			if (v->caller)
				seq_printf(m, " %pS", v->caller);
			if (v->nr_pages)
				seq_printf(m, " pages=%d", (int)v->nr_pages);
			if (v->phys_addr)
				seq_printf(m, " phys=%pa", &v->phys_addr);
			if (v->flags & VM_IOREMAP)
				seq_puts(m, " ioremap");
			if (v->flags & VM_SPARSE_AREA)
				seq_puts(m, " sparse");
			if (v->flags & VM_VMALLOC)
				seq_puts(m, " vmalloc");
			if (v->flags & VM_VMAP)
				seq_puts(m, " vmap");
			if (v->flags & VM_USER)
				seq_puts(m, " user");
			if (v->flags & VM_COHERENT)
				seq_puts(m, " dma-coherent");
			if (is_vmalloc_addr(v->pages))
				seq_puts(m, " vpages");
			show_numa_info(m, v, counters);
			seq_putc(m, '\n');
		}
		spin_unlock(&vn->busy.lock);
	}

	/* Freed areas still waiting for their purge come after all busy ones. */
	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		struct vmap_node *vn = &vmap_nodes[i];

		spin_lock(&vn->lazy.lock);
		list_for_each_entry(va, &vn->lazy.head, list)
			seq_printf(m, "0x%pK-0x%pK %7ld unpurged vm_area\n", (void *)va->va_start, (void *)va->va_end,
				   (long)(va->va_end - va->va_start));
		spin_unlock(&vn->lazy.lock);
	}

	kfree(counters);
	return 0;
}

/* /proc/vmallocinfo: readable by its owner only, for it shows kernel
 * addresses. */
static int proc_vmalloc_init(void)
{
	proc_create_single("vmallocinfo", 0400, nullptr, vmalloc_info_show);
	return 0;
}
device_initcall(proc_vmalloc_init);

/* ---- congruent areas for the per-CPU allocator ---- */

/*
 * Walking the free list down from *va: the highest usable end (aligned,
 * within the window) of the first free area that has room below it; 0 and
 * *va none when there is none.
 */
static unsigned long pvm_determine_end_from_reverse(struct vmap_area **va, unsigned long align)
{
	unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
	struct vmap_area *cur = *va;

	if (!cur)
		return 0;
	for (; &cur->list != &free_vmap_area_list; cur = list_prev_entry(cur, list)) {
		unsigned long addr = min(cur->va_end & ~(align - 1), vmalloc_end);

		if (cur->va_start < addr) {
			*va = cur;
			return addr;
		}
	}
	*va = nullptr;
	return 0;
}

static struct vmap_area *prev_free_va(struct vmap_area *va)
{
	struct rb_node *n = rb_prev(&va->rb_node);

	return n ? rb_entry(n, struct vmap_area, rb_node) : nullptr;
}

struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align)
{
	const unsigned long vmalloc_start = ALIGN(VMALLOC_START, align);
	const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
	struct vmap_area **vas, *va;
	struct vm_struct **vms;
	int area, area2, last_area, term_area;
	unsigned long base, start, size, end, last_end;
	bool purged = false;

	BUG_ON(offset_in_page(align) || !is_power_of_2(align));

	for (last_area = 0, area = 0; area < nr_vms; area++) {
		start = offsets[area];
		end = start + sizes[area];
		BUG_ON(start & (align - 1));
		BUG_ON(sizes[area] & (align - 1));
		if (start > offsets[last_area])
			last_area = area;
		for (area2 = area + 1; area2 < nr_vms; area2++) {
			unsigned long start2 = offsets[area2];
			unsigned long end2 = start2 + sizes[area2];

			BUG_ON(start2 < end && start < end2);
		}
	}
	last_end = offsets[last_area] + sizes[last_area];

	if (vmalloc_end - vmalloc_start < last_end) {
		WARN_ON(true);
		return nullptr;
	}

	vms = (struct vm_struct **)kcalloc(nr_vms, sizeof(vms[0]), GFP_KERNEL);
	vas = (struct vmap_area **)kcalloc(nr_vms, sizeof(vas[0]), GFP_KERNEL);
	if (!vas || !vms)
		goto err_free2;

	for (area = 0; area < nr_vms; area++) {
		vas[area] = (struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_KERNEL);
		vms[area] = (struct vm_struct *)kzalloc(sizeof(struct vm_struct), GFP_KERNEL);
		if (!vas[area] || !vms[area])
			goto err_free;
	}

retry:
	spin_lock(&free_vmap_area_lock);

	/* From the top, with the highest area first. */
	area = term_area = last_area;
	start = offsets[area];
	end = start + sizes[area];

	va = pvm_find_va_enclose_addr(vmalloc_end);
	base = pvm_determine_end_from_reverse(&va, align) - end;

	while (true) {
		/* Below the window, or wrapped. */
		if (base + last_end < vmalloc_start + last_end)
			goto overflow;
		if (!va)
			goto overflow;

		/* This area does not fit under va's end: move down and test
		 * every area again from this one. */
		if (base + end > va->va_end) {
			base = pvm_determine_end_from_reverse(&va, align) - end;
			term_area = area;
			continue;
		}

		/* It starts below va: go to the free area before. */
		if (base + start < va->va_start) {
			va = prev_free_va(va);
			base = pvm_determine_end_from_reverse(&va, align) - end;
			term_area = area;
			continue;
		}

		/* This one fits; on to the previous area. */
		area = (area + nr_vms - 1) % nr_vms;
		if (area == term_area)
			break;
		start = offsets[area];
		end = start + sizes[area];
		va = pvm_find_va_enclose_addr(base + end);
	}

	for (area = 0; area < nr_vms; area++) {
		start = base + offsets[area];
		size = sizes[area];

		if (WARN_ON_ONCE(!va_clip_range(start, size)))
			goto recovery;

		va = vas[area];
		va->va_start = start;
		va->va_end = start + size;
	}

	spin_unlock(&free_vmap_area_lock);

	for (area = 0; area < nr_vms; area++) {
		struct vmap_node *vn = addr_to_node(vas[area]->va_start);
		struct vm_struct *vm = vms[area];

		spin_lock(&vn->busy.lock);
		insert_vmap_area(vas[area], &vn->busy.root, &vn->busy.head);
		vm->flags = VM_VMALLOC;
		vm->addr = (void *)vas[area]->va_start;
		vm->size = vm->requested_size = vas[area]->va_end - vas[area]->va_start;
		vm->caller = (const void *)pcpu_get_vm_areas;
		vas[area]->vm = vm;
		spin_unlock(&vn->busy.lock);
	}

	kfree(vas);
	return vms;

recovery:
	/* Give back what was carved so far. */
	while (area--) {
		merge_vmap_area_into_free_tree(vas[area]);
		vas[area] = nullptr;
	}

overflow:
	spin_unlock(&free_vmap_area_lock);
	if (!purged) {
		reclaim_and_purge_vmap_areas();
		purged = true;

		/* The records merged back are gone: replace them. */
		for (area = 0; area < nr_vms; area++) {
			if (vas[area])
				continue;
			vas[area] = (struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_KERNEL);
			if (!vas[area])
				goto err_free;
		}
		goto retry;
	}

err_free:
	for (area = 0; area < nr_vms; area++) {
		if (vas[area])
			kmem_cache_free(vmap_area_cachep, vas[area]);
		kfree(vms[area]);
	}
err_free2:
	kfree(vas);
	kfree(vms);
	return nullptr;
}

void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms)
{
	for (int i = 0; i < nr_vms; i++)
		free_vm_area(vms[i]);
	kfree(vms);
}

/* ---- areas registered before the allocator runs ---- */

void vm_area_add_early(struct vm_struct *vm)
{
	struct vm_struct *tmp, **p;

	BUG_ON(vmap_initialized);
	for (p = &vmlist; (tmp = *p) != nullptr; p = &tmp->next) {
		if (tmp->addr >= vm->addr) {
			BUG_ON((char *)tmp->addr < (char *)vm->addr + vm->size);
			break;
		}
		BUG_ON((char *)tmp->addr + tmp->size > (char *)vm->addr);
	}
	vm->next = *p;
	*p = vm;
}

void vm_area_register_early(struct vm_struct *vm, size_t align)
{
	unsigned long addr = ALIGN(VMALLOC_START, align);
	struct vm_struct *cur, **p;

	BUG_ON(vmap_initialized);
	for (p = &vmlist; (cur = *p) != nullptr; p = &cur->next) {
		if ((unsigned long)cur->addr - addr >= vm->size)
			break;
		addr = ALIGN((unsigned long)cur->addr + cur->size, align);
	}
	BUG_ON(addr > VMALLOC_END - vm->size);
	vm->addr = (void *)addr;
	vm->next = *p;
	*p = vm;
}

} // extern "C"
