// Until crash kernels: the parts of the crash-dump core that the processor
// devices read. The per-CPU note buffers are allocated at start-up as the
// real core does, so their addresses are stable; nothing fills them. No
// crash kernel can be loaded, so none asks to be updated on hot-plug.
#include <korvu/crash_core.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>

extern "C" {

note_buf_t *crash_notes;

int crash_check_hotplug_support(void) { return 0; }

static int __init crash_notes_memory_init(void)
{
	crash_notes = (note_buf_t *)__alloc_percpu(sizeof(note_buf_t), 512);
	if (!crash_notes) {
		pr_warn("crash_core: Memory allocation for saving cpu register states failed\n");
		return -ENOMEM;
	}
	return 0;
}
subsys_initcall(crash_notes_memory_init);

} // extern "C"
