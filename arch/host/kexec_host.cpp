// The processor's side of loading and starting another kernel, as the
// host simulates it: no memory encryption, no page protection of the
// crash region, no page tables to build, and a dump that shows no
// processor-specific lines or segment registers. A host test may watch
// the dump header rewrite that hot-plug asks for.
#include <arch/ptrace.h>
#include <korvu/crash_core.h>
#include <korvu/gfp.h>
#include <korvu/kexec.h>
#include <korvu/string.h>

#include <uapi/korvu/elfcore.h>

#include <host/kexec_host.h>

void (*host_crash_hotplug_hook)(struct kimage *image, void *arg);

extern "C" {

unsigned long kexec_address_limit(void) { return KEXEC_LIMIT_L4; }
int machine_kexec_prepare(struct kimage *image) { return 0; }
void machine_kexec_cleanup(struct kimage *image) {}
int arch_kexec_post_alloc_pages(void *vaddr, unsigned int pages, gfp_t gfp) { return 0; }
void arch_kexec_pre_free_pages(void *vaddr, unsigned int pages) {}
void arch_kexec_protect_crashkres(void) {}
void arch_kexec_unprotect_crashkres(void) {}

void arch_crash_save_vmcoreinfo(void) {}
void arch_crash_save_segments(struct elf_prstatus *prstatus) {}

/* No registers of the caller to capture: zeros stand for them. */
void crash_setup_regs(struct pt_regs *newregs, struct pt_regs *oldregs)
{
	if (oldregs)
		memcpy(newregs, oldregs, sizeof(*newregs));
	else
		memset(newregs, 0, sizeof(*newregs));
}

void arch_crash_handle_hotplug_event(struct kimage *image, void *arg)
{
	if (host_crash_hotplug_hook)
		host_crash_hotplug_hook(image, arg);
}

} // extern "C"
