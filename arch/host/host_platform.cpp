// The host's stand-ins for hardware: a simulated port space, a CPUID table
// and the stop primitive.
#include <arch/archrandom.h>
#include <cstdlib>
#include <map>
#include <tuple>

#include <host/platform.h>

#include <arch/page.h>
#include <arch/processor.h>
#include <arch/irqflags.h>
#include <korvu/debug_exit.h>

#include <korvu/bug.h>
#include <korvu/init.h>
#include <korvu/panic.h>
#include <korvu/reboot.h>
#include <arch/reboot.h>

extern "C" {
unsigned long phys_base = 0;
unsigned long page_offset_base = 0;
unsigned long vmalloc_base = 0xffffc90000000000UL;
unsigned int __pgtable_l5_enabled = 0;

/* A BUG on the host: there is no trap to die in. */
void __bug_die_host(void) { panic("Fatal exception"); }
}

namespace {
host_port_handler *port_handler = nullptr;
std::map<unsigned, u64> msr_table;
// MSRs whose writes are accepted but change nothing (status registers).
std::map<unsigned, bool> msr_read_only;
u64 fake_tsc;
std::map<std::pair<unsigned, unsigned>, std::tuple<unsigned, unsigned, unsigned, unsigned>> cpuid_table;
host_cpuid_hook *cpuid_hook;
host_msr_write_hook *msr_write_hook;
} // namespace

void host_set_port_handler(host_port_handler *h) { port_handler = h; }

extern "C" u32 host_port_in(u16 port, int size)
{
	if (port_handler)
		return port_handler->in(port, size);
	return size == 1 ? 0xff : size == 2 ? 0xffff : 0xffffffffu;
}

extern "C" void host_port_out(u16 port, u32 value, int size)
{
	if (port_handler)
		port_handler->out(port, value, size);
}

void host_cpuid_set(unsigned leaf, unsigned subleaf, unsigned a, unsigned b, unsigned c, unsigned d)
{
	cpuid_table[{leaf, subleaf}] = {a, b, c, d};
}

void host_cpuid_clear()
{
	cpuid_table.clear();
	cpuid_hook = nullptr;
}

void host_cpuid_set_hook(host_cpuid_hook *hook) { cpuid_hook = hook; }

extern "C" void host_cpuid(unsigned int leaf, unsigned int subleaf, unsigned int *eax,
			   unsigned int *ebx, unsigned int *ecx, unsigned int *edx)
{
	unsigned int regs[4];

	if (cpuid_hook && cpuid_hook(leaf, subleaf, regs)) {
		*eax = regs[0];
		*ebx = regs[1];
		*ecx = regs[2];
		*edx = regs[3];
		return;
	}
	auto it = cpuid_table.find({leaf, subleaf});
	if (it == cpuid_table.end()) {
		*eax = *ebx = *ecx = *edx = 0;
		return;
	}
	std::tie(*eax, *ebx, *ecx, *edx) = it->second;
}

extern "C" void cpu_halt_forever(void) { std::abort(); }

void host_msr_set(unsigned int msr, u64 value) { msr_table[msr] = value; }
void host_msr_remove(unsigned int msr) { msr_table.erase(msr); }
void host_msr_set_read_only(unsigned int msr, u64 value)
{
	msr_table[msr] = value;
	msr_read_only[msr] = true;
}
void host_msr_clear()
{
	msr_table.clear();
	msr_read_only.clear();
}
bool host_msr_get(unsigned int msr, u64 *value)
{
	auto it = msr_table.find(msr);
	if (it == msr_table.end())
		return false;
	*value = it->second;
	return true;
}

// A missing MSR faults like on hardware: the accessors see -EIO.
extern "C" int host_rdmsr(unsigned int msr, u64 *val)
{
	return host_msr_get(msr, val) ? 0 : -5;
}

extern "C" int host_wrmsr(unsigned int msr, u64 val)
{
	auto it = msr_table.find(msr);
	if (it == msr_table.end())
		return -5;
	if (!msr_read_only.count(msr))
		it->second = val;
	if (msr_write_hook)
		msr_write_hook(msr, val);
	return 0;
}

void host_msr_set_write_hook(host_msr_write_hook *hook) { msr_write_hook = hook; }

extern "C" u64 host_rdtsc(void) { return fake_tsc += 1000; }

void host_tsc_set(u64 value) { fake_tsc = value; }

extern "C" {
unsigned long host_cr0 = 0x80050033, host_cr2, host_cr3, host_cr4 = 0x20;
unsigned long host_debugreg[8];
unsigned long host_eflags = 0x202;
unsigned int host_wbinvd_count;
u32 host_pkru;
}

/* A working generator by default: a different value from every call. */
static bool host_rdrand_default(unsigned long *v)
{
	static unsigned long x = 0x853c49e6748fea9bUL;

	x = x * 6364136223846793005UL + 1442695040888963407UL;
	*v = x;
	return true;
}

host_rdrand_fn *host_rdrand = host_rdrand_default;

// Device memory on the host is ordinary memory the test set up: the
// firmware window when one is installed and holds the range, else the
// direct mapping.
static u64 firmware_phys, firmware_size;
static char *firmware_mem;

void host_set_firmware_memory(u64 phys, u64 size, void *mem)
{
	firmware_phys = phys;
	firmware_size = mem ? size : 0;
	firmware_mem = (char *)mem;
}

static void *host_early_map(resource_size_t phys_addr, unsigned long size)
{
	if (firmware_size && phys_addr >= firmware_phys && phys_addr - firmware_phys < firmware_size &&
	    size <= firmware_size - (phys_addr - firmware_phys))
		return firmware_mem + (phys_addr - firmware_phys);
	return __va(phys_addr);
}

void *host_firmware_window(u64 phys, u64 size)
{
	if (firmware_size && phys >= firmware_phys && phys - firmware_phys < firmware_size &&
	    size <= firmware_size - (phys - firmware_phys))
		return firmware_mem + (phys - firmware_phys);
	return nullptr;
}

extern "C" void *early_ioremap(resource_size_t phys_addr, unsigned long size)
{
	return host_early_map(phys_addr, size);
}

extern "C" void early_iounmap(void *addr, unsigned long size) {}

extern "C" void *early_memremap(resource_size_t phys_addr, unsigned long size)
{
	return host_early_map(phys_addr, size);
}

extern "C" void early_memunmap(void *addr, unsigned long size) {}

// A restart, halt or power-off ends the test program like a panic does.
extern "C" void machine_emergency_restart(void) { std::abort(); }
extern "C" void machine_restart(char *cmd) { std::abort(); }
extern "C" void machine_halt(void) { std::abort(); }
extern "C" void machine_power_off(void) { std::abort(); }
extern "C" void machine_shutdown(void) {}
/* Starting a loaded kernel ends the program as a restart does; so does
 * the crash shutdown before it. */
extern "C" void machine_kexec(struct kimage *image) { std::abort(); }
extern "C" void machine_crash_shutdown(struct pt_regs *regs) { std::abort(); }
/* Set by the PCI port probe; only the image's restart code reads it. */
bool port_cf9_safe;

extern "C" void debug_exit(int code)
{
	if (code == 0)
		std::exit(0);
	std::abort();
}

extern "C" {
unsigned long host_irq_flags = 0x200;
}

// No register frame exists on the host: its warning sites report without
// one, so there is nothing to show.
extern "C" void show_regs(struct pt_regs *regs) {}

// User accesses to this window fault (see host/user_memory.h).
extern "C" {
unsigned long host_user_fault_start, host_user_fault_end;
}
