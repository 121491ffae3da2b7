// Kexec images: staging a new kernel's bytes in ordinary pages described
// by a list of page entries that the relocation code walks once the
// running kernel is gone, control pages, the crash image written straight
// into its reserved region, and the orderly start of a loaded image.
#include <korvu/capability.h>
#include <korvu/cpu.h>
#include <korvu/cpuhplock.h>
#include <korvu/crash_reserve.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/ioport.h>
#include <korvu/kernel.h>
#include <korvu/kexec.h>
#include <korvu/kmsg_dump.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/reboot.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/syscore_ops.h>
#include <korvu/sysctl.h>
#include <korvu/uaccess.h>
#include <korvu/vmalloc.h>

#undef pr_fmt
#define pr_fmt(fmt) "kexec_core: " fmt

extern "C" {

bool kexec_in_progress;
atomic_t __kexec_lock = ATOMIC_INIT(0);
struct kimage *kexec_image;
struct kimage *kexec_crash_image;
int kexec_load_disabled;

struct kexec_load_limit load_limit_reboot = {
	.mutex = __MUTEX_INITIALIZER(load_limit_reboot.mutex),
	.limit = -1,
};
struct kexec_load_limit load_limit_panic = {
	.mutex = __MUTEX_INITIALIZER(load_limit_panic.mutex),
	.limit = -1,
};

} // extern "C"

namespace {

constexpr unsigned long NO_DESTINATION = ~0UL;
/* Entries of one indirection page; the last one links to the next. */
constexpr unsigned long ENTRIES_PER_PAGE = PAGE_SIZE / sizeof(kimage_entry_t);

kimage_entry_t *entry_page(kimage_entry_t entry) { return (kimage_entry_t *)__va(entry & PAGE_MASK); }
struct page *entry_to_page(kimage_entry_t entry) { return pfn_to_page((entry & PAGE_MASK) >> PAGE_SHIFT); }
unsigned long page_phys(struct page *page) { return page_to_pfn(page) << PAGE_SHIFT; }

/*
 * Walks the entry list: fn(slot, entry) for every entry up to the done
 * entry (or a zero one), following indirection entries, which are shown
 * too. fn returns true to stop; the stopping slot is returned.
 */
template <typename Fn> kimage_entry_t *walk_entries(struct kimage *image, Fn fn)
{
	kimage_entry_t *ptr = &image->head;

	for (;;) {
		kimage_entry_t entry = *ptr;

		if (!entry || (entry & IND_DONE))
			return nullptr;
		if (fn(ptr, entry))
			return ptr;
		ptr = (entry & IND_INDIRECTION) ? entry_page(entry) : ptr + 1;
	}
}

/* The slot of the source entry whose destination is the page at addr. */
kimage_entry_t *find_source_for(struct kimage *image, unsigned long addr)
{
	unsigned long destination = 0;

	return walk_entries(image, [&](kimage_entry_t *, kimage_entry_t entry) {
		if (entry & IND_DESTINATION) {
			destination = entry & PAGE_MASK;
		} else if (entry & IND_SOURCE) {
			if (destination == addr)
				return true;
			destination += PAGE_SIZE;
		}
		return false;
	});
}

/*
 * Runs fn(maddr, chunk, off, ucopy) for each destination page of a
 * segment: chunk bytes at maddr (to the end of its page), of which the
 * first ucopy come from the source at offset off and the rest are zero.
 * Stops at the first error; yields after every page.
 */
template <typename Fn> int for_each_segment_chunk(struct kexec_segment *segment, Fn fn)
{
	unsigned long maddr = segment->mem, off = 0;
	unsigned long ubytes = segment->bufsz, mbytes = segment->memsz;

	while (mbytes) {
		unsigned long chunk = min(mbytes, PAGE_SIZE - (maddr & ~PAGE_MASK));
		unsigned long ucopy = min(chunk, ubytes);
		int ret = fn(maddr, chunk, off, ucopy);

		if (ret)
			return ret;
		off += ucopy;
		ubytes -= ucopy;
		maddr += chunk;
		mbytes -= chunk;
		cond_resched();
	}
	return 0;
}

bool is_crash(const struct kimage *image) { return image->type == KEXEC_TYPE_CRASH; }

} // namespace

extern "C" {


struct kimage *do_kimage_alloc_init(void)
{
	auto *image = (struct kimage *)kzalloc(sizeof(struct kimage), GFP_KERNEL);

	if (!image)
		return nullptr;
	image->head = 0;
	image->entry = &image->head;
	image->last_entry = &image->head;
	image->control_page = ~0UL;
	image->type = KEXEC_TYPE_DEFAULT;
	INIT_LIST_HEAD(&image->control_pages);
	INIT_LIST_HEAD(&image->dest_pages);
	INIT_LIST_HEAD(&image->unusable_pages);
	image->hp_action = 0;
	image->elfcorehdr_index = -1;
	image->elfcorehdr_updated = false;
	return image;
}

struct page *kimage_alloc_pages(gfp_t gfp_mask, unsigned int order)
{
	struct page *pages;

	if (fatal_signal_pending(current))
		return nullptr;
	pages = alloc_pages(gfp_mask & ~__GFP_ZERO, order);
	if (!pages)
		return nullptr;
	set_page_private(pages, order);
	for (unsigned long i = 0; i < (1UL << order); i++)
		SetPageReserved(pages + i);
	arch_kexec_post_alloc_pages(page_address(pages), 1U << order, gfp_mask);
	if (gfp_mask & __GFP_ZERO)
		memset(page_address(pages), 0, PAGE_SIZE << order);
	return pages;
}

void kimage_free_pages(struct page *page)
{
	unsigned int order = (unsigned int)page_private(page);
	unsigned long count = 1UL << order;

	arch_kexec_pre_free_pages(page_address(page), (unsigned int)count);
	for (unsigned long i = 0; i < count; i++)
		ClearPageReserved(page + i);
	set_page_private(page, 0);
	__free_pages(page, order);
}

void kimage_free_page_list(struct list_head *list)
{
	struct page *page, *next;

	list_for_each_entry_safe(page, next, list, lru) {
		list_del(&page->lru);
		kimage_free_pages(page);
	}
}

int kimage_add_entry(struct kimage *image, kimage_entry_t entry)
{
	if (*image->entry != 0)
		image->entry++;
	if (image->entry == image->last_entry) {
		struct page *page = kimage_alloc_page(image, GFP_KERNEL, NO_DESTINATION);
		kimage_entry_t *ind;

		if (!page)
			return -ENOMEM;
		ind = (kimage_entry_t *)page_address(page);
		*image->entry = page_phys(page) | IND_INDIRECTION;
		image->entry = ind;
		image->last_entry = ind + ENTRIES_PER_PAGE - 1;
	}
	*image->entry = entry;
	image->entry++;
	*image->entry = 0;
	return 0;
}

void kimage_terminate(struct kimage *image)
{
	if (*image->entry != 0)
		image->entry++;
	*image->entry = IND_DONE;
}

int kimage_is_destination_range(struct kimage *image, unsigned long start, unsigned long end)
{
	for (unsigned long i = 0; i < image->nr_segments; i++) {
		unsigned long mstart = image->segment[i].mem;
		unsigned long mend = mstart + image->segment[i].memsz - 1;

		if (image->segment[i].memsz && end >= mstart && start <= mend)
			return 1;
	}
	return 0;
}

struct page *kimage_alloc_page(struct kimage *image, gfp_t gfp_mask, unsigned long destination)
{
	struct page *page;

	list_for_each_entry(page, &image->dest_pages, lru) {
		if (page_phys(page) == destination) {
			list_del(&page->lru);
			return page;
		}
	}
	for (;;) {
		unsigned long addr;
		kimage_entry_t *old;

		page = kimage_alloc_pages(gfp_mask, 0);
		if (!page)
			return nullptr;
		addr = page_phys(page);
		if (addr + PAGE_SIZE > kexec_address_limit()) {
			list_add(&page->lru, &image->unusable_pages);
			continue;
		}
		if (addr == destination)
			return page;
		if (!kimage_is_destination_range(image, addr, addr + PAGE_SIZE - 1))
			return page;
		/* The page is some other page's destination: when that page is
		 * already staged, move its bytes here, where they belong, and
		 * hand out the old source page, which lies outside every
		 * destination. */
		old = find_source_for(image, addr);
		if (old) {
			struct page *old_page = entry_to_page(*old);

			memcpy(page_address(page), page_address(old_page), PAGE_SIZE);
			*old = addr | IND_SOURCE;
			return old_page;
		}
		list_add(&page->lru, &image->dest_pages);
	}
}

static struct page *alloc_normal_control_pages(struct kimage *image, unsigned int order)
{
	LIST_HEAD(extra_pages);
	struct page *pages = nullptr;

	for (;;) {
		struct page *block = kimage_alloc_pages(GFP_KERNEL | __GFP_NORETRY, order);
		unsigned long start, end;

		if (!block)
			break;
		start = page_phys(block);
		end = start + (PAGE_SIZE << order) - 1;
		if (end >= kexec_address_limit() || kimage_is_destination_range(image, start, end)) {
			list_add(&block->lru, &extra_pages);
			continue;
		}
		pages = block;
		list_add(&pages->lru, &image->control_pages);
		break;
	}
	kimage_free_page_list(&extra_pages);
	return pages;
}

static struct page *alloc_crash_control_pages(struct kimage *image, unsigned int order)
{
	unsigned long size = PAGE_SIZE << order;
	unsigned long hole_start = ALIGN(image->control_page, size);
	unsigned long hole_end = hole_start + size - 1;

	while (hole_end <= crashk_res.end && hole_end < kexec_address_limit()) {
		unsigned long i;

		cond_resched();
		for (i = 0; i < image->nr_segments; i++) {
			unsigned long mstart = image->segment[i].mem;
			unsigned long mend = mstart + image->segment[i].memsz - 1;

			if (image->segment[i].memsz && hole_end >= mstart && hole_start <= mend) {
				hole_start = ALIGN(mend + 1, size);
				hole_end = hole_start + size - 1;
				break;
			}
		}
		if (i == image->nr_segments) {
			struct page *pages = pfn_to_page(hole_start >> PAGE_SHIFT);

			image->control_page = hole_end + 1;
			arch_kexec_post_alloc_pages(page_address(pages), 1U << order, 0);
			return pages;
		}
	}
	return nullptr;
}

struct page *kimage_alloc_control_pages(struct kimage *image, unsigned int order)
{
	return is_crash(image) ? alloc_crash_control_pages(image, order) : alloc_normal_control_pages(image, order);
}

/* Copies len bytes of a segment's source at offset off to dst. */
static int copy_segment_bytes(struct kimage *image, struct kexec_segment *segment, unsigned long off, void *dst,
			      unsigned long len)
{
	if (image->file_mode) {
		memcpy(dst, (const char *)segment->buffer + off, len);
		return 0;
	}
	return copy_from_user(dst, (const char __user *)segment->buf + off, len) ? -EFAULT : 0;
}

static int load_normal_segment(struct kimage *image, struct kexec_segment *segment)
{
	int ret = kimage_add_entry(image, (segment->mem & PAGE_MASK) | IND_DESTINATION);

	if (ret)
		return ret;
	return for_each_segment_chunk(segment, [&](unsigned long maddr, unsigned long, unsigned long off,
						   unsigned long ucopy) {
		struct page *page = kimage_alloc_page(image, GFP_HIGHUSER, maddr & PAGE_MASK);
		char *ptr;
		int err;

		if (!page)
			return -ENOMEM;
		err = kimage_add_entry(image, page_phys(page) | IND_SOURCE);
		if (err)
			return err;
		ptr = (char *)page_address(page);
		memset(ptr, 0, PAGE_SIZE);
		return ucopy ? copy_segment_bytes(image, segment, off, ptr + (maddr & ~PAGE_MASK), ucopy) : 0;
	});
}

/* A crash image goes straight into the reserved region, which is its
 * destination. */
static int load_crash_segment(struct kimage *image, struct kexec_segment *segment)
{
	return for_each_segment_chunk(segment, [&](unsigned long maddr, unsigned long chunk, unsigned long off,
						   unsigned long ucopy) {
		void *page = page_address(pfn_to_page(maddr >> PAGE_SHIFT));
		char *ptr = (char *)page + (maddr & ~PAGE_MASK);
		int err = 0;

		arch_kexec_post_alloc_pages(page, 1, 0);
		if (chunk > ucopy)
			memset(ptr + ucopy, 0, chunk - ucopy);
		if (ucopy)
			err = copy_segment_bytes(image, segment, off, ptr, ucopy);
		arch_kexec_pre_free_pages(page, 1);
		return err;
	});
}

int kimage_load_segment(struct kimage *image, struct kexec_segment *segment)
{
	return is_crash(image) ? load_crash_segment(image, segment) : load_normal_segment(image, segment);
}

void kimage_free(struct kimage *image)
{
	kimage_entry_t ind = 0;

	if (!image)
		return;
	kimage_free_page_list(&image->dest_pages);
	kimage_free_page_list(&image->unusable_pages);
	walk_entries(image, [&](kimage_entry_t *, kimage_entry_t entry) {
		if (entry & IND_INDIRECTION) {
			/* The page that held the entries so far is done with. */
			if (ind & IND_INDIRECTION)
				kimage_free_pages(entry_to_page(ind));
			ind = entry;
		} else if (entry & IND_SOURCE) {
			kimage_free_pages(entry_to_page(entry));
		}
		return false;
	});
	if (ind & IND_INDIRECTION)
		kimage_free_pages(entry_to_page(ind));
	machine_kexec_cleanup(image);
	kimage_free_page_list(&image->control_pages);
	if (image->file_mode)
		kimage_file_post_load_cleanup(image);
	kfree(image);
}

void *kimage_map_segment(struct kimage *image, unsigned long addr, unsigned long size)
{
	unsigned long eaddr = addr + size;
	unsigned long npages = (PAGE_ALIGN(eaddr) - (addr & PAGE_MASK)) >> PAGE_SHIFT;
	unsigned long dest_page_addr = 0, i = 0;
	struct page **src_pages;
	void *vaddr;

	src_pages = (struct page **)kmalloc_array(npages, sizeof(*src_pages), GFP_KERNEL);
	if (!src_pages) {
		pr_err("Could not allocate ima pages array.\n");
		return nullptr;
	}
	walk_entries(image, [&](kimage_entry_t *, kimage_entry_t entry) {
		if (entry & IND_DESTINATION) {
			dest_page_addr = entry & PAGE_MASK;
		} else if (entry & IND_SOURCE) {
			if (dest_page_addr >= (addr & PAGE_MASK) && dest_page_addr < eaddr) {
				src_pages[i++] = entry_to_page(entry);
				if (i == npages)
					return true;
			}
			dest_page_addr += PAGE_SIZE;
		}
		return false;
	});
	WARN_ON(i < npages);
	vaddr = vmap(src_pages, (unsigned int)npages, VM_VMAP, PAGE_KERNEL);
	kfree(src_pages);
	if (!vaddr)
		pr_err("Could not map ima buffer.\n");
	return vaddr;
}

void kimage_unmap_segment(void *buffer)
{
	if (buffer)
		vunmap(buffer);
}

int sanity_check_segment_list(struct kimage *image)
{
	unsigned long nr = image->nr_segments, total_pages = 0;
	unsigned long limit = kexec_address_limit() - 1;

	for (unsigned long i = 0; i < nr; i++) {
		unsigned long mstart = image->segment[i].mem;
		unsigned long mend = mstart + image->segment[i].memsz;

		if (mend < mstart)
			return -EADDRNOTAVAIL;
		if ((mstart & ~PAGE_MASK) || (mend & ~PAGE_MASK))
			return -EADDRNOTAVAIL;
		if (mend >= limit)
			return -EADDRNOTAVAIL;
	}
	for (unsigned long i = 0; i < nr; i++) {
		unsigned long mstart = image->segment[i].mem;
		unsigned long mend = mstart + image->segment[i].memsz;

		for (unsigned long j = 0; j < i; j++) {
			unsigned long pstart = image->segment[j].mem;
			unsigned long pend = pstart + image->segment[j].memsz;

			if (mend > pstart && mstart < pend)
				return -EINVAL;
		}
	}
	for (unsigned long i = 0; i < nr; i++)
		if (image->segment[i].bufsz > image->segment[i].memsz)
			return -EINVAL;
	for (unsigned long i = 0; i < nr; i++) {
		unsigned long pages = PAGE_ALIGN(image->segment[i].memsz) >> PAGE_SHIFT;

		if (pages > totalram_pages() / 2)
			return -EINVAL;
		total_pages += pages;
	}
	if (total_pages > totalram_pages() / 2)
		return -EINVAL;
	if (is_crash(image)) {
		for (unsigned long i = 0; i < nr; i++) {
			unsigned long mstart = image->segment[i].mem;
			unsigned long mend = mstart + image->segment[i].memsz - 1;

			if (mstart < crashk_res.start || mend > crashk_res.end)
				return -EADDRNOTAVAIL;
		}
	}
	return 0;
}

static bool hole_is_free(struct kexec_buf *kbuf, unsigned long start)
{
	return !kimage_is_destination_range(kbuf->image, start, start + kbuf->memsz - 1);
}

int locate_mem_hole_callback(struct resource *res, void *arg)
{
	auto *kbuf = (struct kexec_buf *)arg;
	unsigned long start = res->start, end = res->end;

	if (res->flags & IORES_F_SYSRAM_DRIVER_MANAGED)
		return 0;
	if (end - start + 1 < kbuf->memsz || end < kbuf->buf_min || start > kbuf->buf_max)
		return 0;
	if (!kbuf->top_down) {
		unsigned long temp = ALIGN(max(start, kbuf->buf_min), kbuf->buf_align);

		while (temp + kbuf->memsz - 1 <= min(end, kbuf->buf_max) && temp >= start) {
			if (hole_is_free(kbuf, temp)) {
				kbuf->mem = temp;
				return 1;
			}
			temp = ALIGN(temp + PAGE_SIZE, kbuf->buf_align);
		}
		return 0;
	}
	unsigned long top = min(end, kbuf->buf_max);

	if (top + 1 < kbuf->memsz)
		return 0;
	unsigned long temp = ALIGN_DOWN(top - kbuf->memsz + 1, kbuf->buf_align);

	while (temp >= start && temp >= kbuf->buf_min) {
		if (hole_is_free(kbuf, temp)) {
			kbuf->mem = temp;
			return 1;
		}
		if (temp < PAGE_SIZE)
			return 0;
		temp = ALIGN_DOWN(temp - PAGE_SIZE, kbuf->buf_align);
	}
	return 0;
}

struct kimage **kexec_load_begin(bool crash)
{
	if (!kexec_trylock())
		return nullptr;
	if (!crash)
		return &kexec_image;
	if (kexec_crash_image)
		arch_kexec_unprotect_crashkres();
	return &kexec_crash_image;
}

void kexec_load_end(bool crash, struct kimage *image)
{
	if (crash && kexec_crash_image)
		arch_kexec_protect_crashkres();
	kimage_free(image);
	kexec_unlock();
}

bool kexec_load_permitted(int image_type)
{
	struct kexec_load_limit *limit;
	bool ok = true;

	if (!capable(CAP_SYS_BOOT) || kexec_load_disabled)
		return false;
	limit = image_type == KEXEC_TYPE_CRASH ? &load_limit_panic : &load_limit_reboot;
	mutex_lock(&limit->mutex);
	if (!limit->limit)
		ok = false;
	else if (limit->limit != -1)
		limit->limit--;
	mutex_unlock(&limit->mutex);
	return ok;
}

int kernel_kexec(void)
{
	if (!kexec_trylock())
		return -EBUSY;
	if (!kexec_image) {
		kexec_unlock();
		return -EINVAL;
	}
	kexec_in_progress = true;
	kernel_restart_prepare((char *)"kexec reboot");
	migrate_to_reboot_cpu();
	syscore_shutdown();
	/* The platform's shutdown takes the other processors offline. */
	cpu_hotplug_enable();
	pr_notice("Starting new kernel\n");
	machine_shutdown();
	kmsg_dump(KMSG_DUMP_SHUTDOWN);
	machine_kexec(kexec_image);
	kexec_unlock();
	return 0;
}

static int kexec_limit_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	auto *limit = (struct kexec_load_limit *)table->data;
	int val, ret;
	struct ctl_table tmp = {
		.data = &val,
		.maxlen = sizeof(val),
		.mode = table->mode,
	};

	if (!write) {
		mutex_lock(&limit->mutex);
		val = limit->limit;
		mutex_unlock(&limit->mutex);
		return proc_dointvec(&tmp, write, buffer, lenp, ppos);
	}
	ret = proc_dointvec(&tmp, write, buffer, lenp, ppos);
	if (ret)
		return ret;
	if (val < 0)
		return -EINVAL;
	mutex_lock(&limit->mutex);
	if (limit->limit != -1 && val >= limit->limit)
		ret = -EINVAL;
	else
		limit->limit = val;
	mutex_unlock(&limit->mutex);
	return ret;
}

static const struct ctl_table kexec_core_sysctls[] = {
	{
		.procname = "kexec_load_disabled",
		.data = &kexec_load_disabled,
		.maxlen = sizeof(int),
		.mode = 0644,
		/* Only the value 1 can be written: set once, never cleared. */
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ONE,
		.extra2 = SYSCTL_ONE,
	},
	{
		.procname = "kexec_load_limit_panic",
		.data = &load_limit_panic,
		.mode = 0644,
		.proc_handler = kexec_limit_handler,
	},
	{
		.procname = "kexec_load_limit_reboot",
		.data = &load_limit_reboot,
		.mode = 0644,
		.proc_handler = kexec_limit_handler,
	},
};

static int __init kexec_core_sysctl_init(void)
{
	register_sysctl_init("kernel", kexec_core_sysctls);
	return 0;
}
late_initcall(kexec_core_sysctl_init);

} // extern "C"
