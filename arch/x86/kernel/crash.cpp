// The processor's part of a crash: the last shutdown before the crash
// kernel is entered, the once-per-boot stop of the other processors, the
// emergency callback that leaves hardware virtualization, the registers
// and x86 lines of the dump, and the rewrite of a loaded dump header.
#include <arch/apic.h>
#include <arch/io_apic.h>
#include <arch/msr.h>
#include <arch/msr-index.h>
#include <arch/page.h>
#include <arch/pgtable.h>
#include <arch/ptrace.h>
#include <arch/reboot.h>
#include <arch/smp.h>
#include <arch/uaccess.h>
#include <arch/x86_init.h>
#include <korvu/bug.h>
#include <korvu/crash_core.h>
#include <korvu/crash_reserve.h>
#include <korvu/errno.h>
#include <korvu/hpet.h>
#include <korvu/ioport.h>
#include <korvu/irqflags.h>
#include <korvu/kexec.h>
#include <korvu/mmzone.h>
#include <korvu/rcupdate.h>
#include <korvu/reboot.h>
#include <korvu/slab.h>
#include <korvu/atomic.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>

#include <uapi/korvu/elfcore.h>
#include <uapi/korvu/kexec.h>

extern "C" {

/* ---- leaving hardware virtualization ---- */

static cpu_emergency_virt_cb __rcu *cpu_emergency_virt_callback;

void cpu_emergency_register_virt_callback(cpu_emergency_virt_cb *callback)
{
	if (WARN_ON_ONCE(rcu_access_pointer(cpu_emergency_virt_callback)))
		return;
	rcu_assign_pointer(cpu_emergency_virt_callback, callback);
}

void cpu_emergency_unregister_virt_callback(cpu_emergency_virt_cb *callback)
{
	if (WARN_ON_ONCE(rcu_access_pointer(cpu_emergency_virt_callback) != callback))
		return;
	rcu_assign_pointer(cpu_emergency_virt_callback, nullptr);
	synchronize_rcu();
}

void cpu_emergency_disable_virtualization(void)
{
	cpu_emergency_virt_cb *callback;

	rcu_read_lock();
	callback = rcu_dereference(cpu_emergency_virt_callback);
	if (callback)
		callback();
	rcu_read_unlock();
}

/* ---- the crash shutdown ---- */

/* Each other processor, from the shoot-down NMI: its registers into its
 * own note and its local APIC off; the shoot-down then takes it out of
 * virtualization and parks it. No processor trace runs to be stopped. */
static void kdump_nmi_callback(int cpu, struct pt_regs *regs)
{
	crash_save_cpu(regs, cpu);
	disable_local_APIC();
}

void kdump_nmi_shootdown_cpus(void)
{
	nmi_shootdown_cpus(kdump_nmi_callback);
	disable_local_APIC();
}

/* Set once the other processors are stopped for a crash; the panic path's
 * own stop and the crash shutdown share it. */
static bool crash_cpus_stopped;

void crash_smp_send_stop(void)
{
	if (crash_cpus_stopped)
		return;
	if (smp_ops.crash_stop_other_cpus)
		smp_ops.crash_stop_other_cpus();
	else
		smp_ops.stop_other_cpus(0);
	crash_cpus_stopped = true;
}

void native_machine_crash_shutdown(struct pt_regs *regs)
{
	local_irq_disable();
	crash_smp_send_stop();
	cpu_emergency_disable_virtualization();
	ioapic_zap_locks();
	clear_IO_APIC();
	lapic_shutdown();
	restore_boot_irq_mode();
	hpet_disable();
	if (x86_platform.guest.enc_kexec_begin)
		x86_platform.guest.enc_kexec_begin();
	if (x86_platform.guest.enc_kexec_finish)
		x86_platform.guest.enc_kexec_finish();
	crash_save_cpu(regs, raw_smp_processor_id());
}

/* The registers at the call when there are none to copy: what the crash
 * notes show of the processor that panicked. */
void crash_setup_regs(struct pt_regs *newregs, struct pt_regs *oldregs)
{
	if (oldregs) {
		memcpy(newregs, oldregs, sizeof(*newregs));
		return;
	}
	asm volatile("movq %%rbx, %0" : "=m"(newregs->bx));
	asm volatile("movq %%rcx, %0" : "=m"(newregs->cx));
	asm volatile("movq %%rdx, %0" : "=m"(newregs->dx));
	asm volatile("movq %%rsi, %0" : "=m"(newregs->si));
	asm volatile("movq %%rdi, %0" : "=m"(newregs->di));
	asm volatile("movq %%rbp, %0" : "=m"(newregs->bp));
	asm volatile("movq %%rax, %0" : "=m"(newregs->ax));
	asm volatile("movq %%rsp, %0" : "=m"(newregs->sp));
	asm volatile("movq %%r8, %0" : "=m"(newregs->r8));
	asm volatile("movq %%r9, %0" : "=m"(newregs->r9));
	asm volatile("movq %%r10, %0" : "=m"(newregs->r10));
	asm volatile("movq %%r11, %0" : "=m"(newregs->r11));
	asm volatile("movq %%r12, %0" : "=m"(newregs->r12));
	asm volatile("movq %%r13, %0" : "=m"(newregs->r13));
	asm volatile("movq %%r14, %0" : "=m"(newregs->r14));
	asm volatile("movq %%r15, %0" : "=m"(newregs->r15));
	asm volatile("movl %%ss, %%eax" : "=a"(newregs->ss));
	asm volatile("movl %%cs, %%eax" : "=a"(newregs->cs));
	asm volatile("pushfq; popq %0" : "=m"(newregs->flags));
	newregs->ip = (unsigned long)&&here;
here:
	newregs->orig_ax = 0;
}

void arch_crash_save_segments(struct elf_prstatus *prstatus)
{
	unsigned short sel;

	/* fs_base, gs_base (the inactive, user one), ds, es, fs, gs. */
	prstatus->pr_reg[21] = native_read_msr(MSR_FS_BASE);
	prstatus->pr_reg[22] = native_read_msr(MSR_KERNEL_GS_BASE);
	asm volatile("movw %%ds, %0" : "=r"(sel));
	prstatus->pr_reg[23] = sel;
	asm volatile("movw %%es, %0" : "=r"(sel));
	prstatus->pr_reg[24] = sel;
	asm volatile("movw %%fs, %0" : "=r"(sel));
	prstatus->pr_reg[25] = sel;
	asm volatile("movw %%gs, %0" : "=r"(sel));
	prstatus->pr_reg[26] = sel;
}

void arch_crash_save_vmcoreinfo(void)
{
	vmcoreinfo_append_str("NUMBER(phys_base)=%ld\n", (long)phys_base);
	vmcoreinfo_append_str("SYMBOL(init_top_pgt)=%lx\n", (unsigned long)init_top_pgt);
	vmcoreinfo_append_str("NUMBER(pgtable_l5_enabled)=%d\n", pgtable_l5_enabled() ? 1 : 0);
	vmcoreinfo_append_str("SYMBOL(node_data)=%lx\n", (unsigned long)&node_data);
	vmcoreinfo_append_str("LENGTH(node_data)=%lu\n", (unsigned long)ARRAY_SIZE(node_data));
	/* The image runs at its linked virtual addresses. */
	vmcoreinfo_append_str("KERNELOFFSET=%lx\n", 0UL);
	vmcoreinfo_append_str("NUMBER(KERNEL_IMAGE_SIZE)=%ld\n", (long)KERNEL_IMAGE_SIZE);
	vmcoreinfo_append_str("NUMBER(sme_mask)=%ld\n", (long)sme_me_mask);
}

/* ---- rewriting a loaded dump header after hot-plug ---- */

/* A header the kernel built was sized for every processor and range; one
 * from user space only when its loader says so. */
bool arch_crash_hotplug_support(struct kimage *image, unsigned long kexec_flags)
{
	if (image->file_mode)
		return true;
	return kexec_flags & (KEXEC_UPDATE_ELFCOREHDR | KEXEC_CRASH_HOTPLUG_SUPPORT);
}

/* A file-loaded header lists every possible processor already, and so
 * does one rewritten here once: only memory changes need a new one. */
void arch_crash_handle_hotplug_event(struct kimage *image, void *arg)
{
	void *elfbuf = nullptr, *old_elfcorehdr;
	unsigned long nr_mem_ranges, elfsz = 0, mem, memsz;

	if ((image->file_mode || image->elfcorehdr_updated) &&
	    (image->hp_action == KEXEC_CRASH_HP_ADD_CPU || image->hp_action == KEXEC_CRASH_HP_REMOVE_CPU))
		return;
	if (prepare_elf_headers(&elfbuf, &elfsz, &nr_mem_ranges)) {
		pr_err("crash hp: unable to create new elfcorehdr");
		goto out;
	}
	mem = image->segment[image->elfcorehdr_index].mem;
	memsz = image->segment[image->elfcorehdr_index].memsz;
	if (elfsz > memsz) {
		pr_err("crash hp: update elfcorehdr elfsz %lu > memsz %lu", elfsz, memsz);
		goto out;
	}
	old_elfcorehdr = __va(mem);
	if (!old_elfcorehdr) {
		pr_err("crash hp: mapping elfcorehdr segment failed\n");
		goto out;
	}
	/* A crash in the middle of the copy finds no image to start rather
	 * than a half-written header. */
	(void)xchg(&kexec_crash_image, nullptr);
	__memcpy_flushcache(old_elfcorehdr, elfbuf, elfsz);
	(void)xchg(&kexec_crash_image, image);
	pr_debug("crash hp: updated elfcorehdr\n");
out:
	kvfree(elfbuf);
}

} // extern "C"
