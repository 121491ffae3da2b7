// Para-virtual operations: what a hypervisor guest replaces of the native
// processor operations. Only the identity of the platform exists so far.
#include <korvu/init.h>
#include <korvu/printk.h>
#include <arch/paravirt.h>

extern "C" {

struct pv_info {
	const char *name;
};

struct pv_info pv_info = {
	.name = "bare hardware",
};

void __init default_banner(void) { pr_info("Booting paravirtualized kernel on %s\n", pv_info.name); }

} // extern "C"
