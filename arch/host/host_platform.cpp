// The host's stand-ins for hardware: a simulated port space, a CPUID table
// and the stop primitive.
#include <cstdlib>
#include <map>
#include <tuple>

#include <host/platform.h>

#include <arch/page.h>
#include <arch/processor.h>
#include <arch/irqflags.h>
#include <korvu/debug_exit.h>

#include <korvu/init.h>
#include <korvu/reboot.h>

extern "C" {
unsigned long phys_base = 0;
unsigned long page_offset_base = 0;
unsigned int __pgtable_l5_enabled = 0;
/* No boot option table on the host: tests point these at their own. */
const struct obs_kernel_param *host_setup_start = nullptr;
const struct obs_kernel_param *host_setup_end = nullptr;
}

namespace {
host_port_handler *port_handler = nullptr;
std::map<std::pair<unsigned, unsigned>, std::tuple<unsigned, unsigned, unsigned, unsigned>> cpuid_table;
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

void host_cpuid_clear() { cpuid_table.clear(); }

extern "C" void host_cpuid(unsigned int leaf, unsigned int subleaf, unsigned int *eax,
			   unsigned int *ebx, unsigned int *ecx, unsigned int *edx)
{
	auto it = cpuid_table.find({leaf, subleaf});
	if (it == cpuid_table.end()) {
		*eax = *ebx = *ecx = *edx = 0;
		return;
	}
	std::tie(*eax, *ebx, *ecx, *edx) = it->second;
}

extern "C" void cpu_halt_forever(void) { std::abort(); }

// Device memory on the host is ordinary memory the test set up.
extern "C" void *early_ioremap(resource_size_t phys_addr, unsigned long size)
{
	return __va(phys_addr);
}

extern "C" void early_iounmap(void *addr, unsigned long size) {}

extern "C" void *early_memremap(resource_size_t phys_addr, unsigned long size) { return __va(phys_addr); }

extern "C" void early_memunmap(void *addr, unsigned long size) {}

// A restart ends the test program like a panic does.
extern "C" void machine_emergency_restart(void) { std::abort(); }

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
