// Hardened user-copy checks.
//
// Until the object-bounds checks: every range passes. The test that a
// kernel range lies inside one slab object, stack frame or image data
// section needs the stack's bounds and the per-copy hook into the slab
// allocator's __check_heap_object. usercopy_abort is the
// lasting report.
#include <korvu/bug.h>
#include <korvu/printk.h>
#include <korvu/uaccess.h>

extern "C" void __check_object_size(const void *ptr, unsigned long n, bool to_user) {}

extern "C" void usercopy_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
			       unsigned long len)
{
	pr_emerg("usercopy: Kernel memory %s attempt detected %s %s%s%s%s (offset %lu, size %lu)!\n",
		 to_user ? "exposure" : "overwrite", to_user ? "from" : "to", name ? name : "unknown?!",
		 detail ? " '" : "", detail ? detail : "", detail ? "'" : "", offset, len);
	/* Kill the task through the oops path. */
	BUG();
}
