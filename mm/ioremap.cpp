// Removing mappings of I/O memory made by the ioremap family. The early
// fixed mappings outside the vmalloc window have their own release.
#include <korvu/bug.h>
#include <korvu/io.h>
#include <korvu/mm.h>
#include <korvu/slab.h>
#include <korvu/vmalloc.h>

extern "C" void iounmap(volatile void __iomem *addr)
{
	void *start = (void *)((unsigned long)addr & PAGE_MASK);
	struct vm_struct *vm;

	if (!is_vmalloc_addr(start))
		return;
	vm = find_vm_area(start);
	if (!vm || !(vm->flags & VM_IOREMAP)) {
		WARN(1, "iounmap: bad address %p\n", (void *)addr);
		return;
	}
	free_vm_area(vm);
}
