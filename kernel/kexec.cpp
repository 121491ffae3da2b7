// The segment load call: user space lays a new kernel out as segments of
// its own memory with physical destinations, and the kernel stages them
// into an image to start on reboot or, for a crash image, on panic.
#include <korvu/compat.h>
#include <korvu/crash_reserve.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/ioport.h>
#include <korvu/kexec.h>
#include <korvu/printk.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>

#undef pr_fmt
#define pr_fmt(fmt) "kexec: " fmt

static int kimage_alloc_init(struct kimage **rimage, unsigned long entry, unsigned long nr_segments,
			     struct kexec_segment *segments, unsigned long flags)
{
	bool kexec_on_panic = flags & KEXEC_ON_CRASH;
	struct kimage *image;
	int ret;

	if (kexec_on_panic && (entry < crashk_res.start || entry > crashk_res.end))
		return -EADDRNOTAVAIL;
	image = do_kimage_alloc_init();
	if (!image)
		return -ENOMEM;
	image->start = entry;
	image->nr_segments = nr_segments;
	memcpy(image->segment, segments, nr_segments * sizeof(*segments));
	if (kexec_on_panic) {
		image->control_page = crashk_res.start;
		image->type = KEXEC_TYPE_CRASH;
	}
	ret = sanity_check_segment_list(image);
	if (ret) {
		kfree(image);
		return ret;
	}
	image->control_code_page = kimage_alloc_control_pages(image, 0);
	if (!image->control_code_page) {
		pr_err("Could not allocate control_code_buffer\n");
		kfree(image);
		return -ENOMEM;
	}
	if (!kexec_on_panic) {
		image->swap_page = kimage_alloc_control_pages(image, 0);
		if (!image->swap_page) {
			pr_err("Could not allocate swap buffer\n");
			kimage_free_page_list(&image->control_pages);
			kfree(image);
			return -ENOMEM;
		}
	}
	*rimage = image;
	return 0;
}

static int do_kexec_load(unsigned long entry, unsigned long nr_segments, struct kexec_segment *segments,
			 unsigned long flags)
{
	bool crash = flags & KEXEC_ON_CRASH;
	struct kimage **dest_image, *image = nullptr;
	int ret;

	dest_image = kexec_load_begin(crash);
	if (!dest_image)
		return -EBUSY;
	if (!nr_segments) {
		/* Unloading. */
		image = xchg(dest_image, nullptr);
		ret = 0;
		goto out;
	}
	if (crash) {
		/* The new image is written over the old one's memory: the old
		 * one must go first. */
		kimage_free(xchg(&kexec_crash_image, nullptr));
	}

	ret = kimage_alloc_init(&image, entry, nr_segments, segments, flags);
	if (ret)
		goto out;
	if (crash && arch_crash_hotplug_support(image, flags))
		image->hotplug_support = 1;
	ret = machine_kexec_prepare(image);
	if (ret)
		goto out;
	ret = kimage_crash_copy_vmcoreinfo(image);
	if (ret)
		goto out;
	for (unsigned long i = 0; i < nr_segments; i++) {
		ret = kimage_load_segment(image, &image->segment[i]);
		if (ret)
			goto out;
	}
	kimage_terminate(image);
	/* Published: the old image is the one to free. */
	image = xchg(dest_image, image);
out:
	kexec_load_end(crash, image);
	return ret;
}

static int kexec_load_check(unsigned long nr_segments, unsigned long flags)
{
	int image_type = (flags & KEXEC_ON_CRASH) ? KEXEC_TYPE_CRASH : KEXEC_TYPE_DEFAULT;
	int ret;

	if (!kexec_load_permitted(image_type))
		return -EPERM;
	ret = security_kernel_load_data(LOADING_KEXEC_IMAGE, false);
	if (ret < 0)
		return ret;
	ret = security_locked_down(LOCKDOWN_KEXEC);
	if (ret)
		return ret;
	if ((flags & KEXEC_FLAGS) != (flags & ~KEXEC_ARCH_MASK))
		return -EINVAL;
	if (nr_segments > KEXEC_SEGMENT_MAX)
		return -EINVAL;
	return 0;
}

SYSCALL_DEFINE4(kexec_load, unsigned long, entry, unsigned long, nr_segments, struct kexec_segment __user *,
		segments, unsigned long, flags)
{
	struct kexec_segment *ksegments;
	long result;

	result = kexec_load_check(nr_segments, flags);
	if (result)
		return result;
	if ((flags & KEXEC_ARCH_MASK) != KEXEC_ARCH && (flags & KEXEC_ARCH_MASK) != KEXEC_ARCH_DEFAULT)
		return -EINVAL;
	ksegments = (struct kexec_segment *)memdup_user(segments, nr_segments * sizeof(ksegments[0]));
	if (IS_ERR(ksegments))
		return PTR_ERR(ksegments);
	result = do_kexec_load(entry, nr_segments, ksegments, flags);
	kfree(ksegments);
	return result;
}

/* The 32-bit entry: segments of four 32-bit words, widened one by one. A
 * 32-bit loader must name the architecture it loads for. */
struct compat_kexec_segment {
	u32 buf, bufsz, mem, memsz;
};
static_assert(sizeof(struct compat_kexec_segment) == 16);

extern "C" long __ia32_compat_sys_kexec_load(const struct pt_regs *regs)
{
	unsigned long entry = (u32)regs->bx, nr_segments = (u32)regs->cx, flags = (u32)regs->si;
	auto *usegments = (const struct compat_kexec_segment __user *)compat_ptr((u32)regs->dx);
	struct kexec_segment *ksegments;
	long result;

	result = kexec_load_check(nr_segments, flags);
	if (result)
		return result;
	if ((flags & KEXEC_ARCH_MASK) == KEXEC_ARCH_DEFAULT)
		return -EINVAL;
	ksegments = (struct kexec_segment *)kcalloc(nr_segments ? nr_segments : 1, sizeof(ksegments[0]), GFP_KERNEL);
	if (!ksegments)
		return -ENOMEM;
	for (unsigned long i = 0; i < nr_segments; i++) {
		struct compat_kexec_segment seg;

		if (copy_from_user(&seg, &usegments[i], sizeof(seg))) {
			kfree(ksegments);
			return -EFAULT;
		}
		ksegments[i].buf = compat_ptr(seg.buf);
		ksegments[i].bufsz = seg.bufsz;
		ksegments[i].mem = seg.mem;
		ksegments[i].memsz = seg.memsz;
	}
	result = do_kexec_load(entry, nr_segments, ksegments, flags);
	kfree(ksegments);
	return result;
}
