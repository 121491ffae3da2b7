// Writing back and invalidating the caches of one or every processor.
#include <arch/smp.h>
#include <arch/special_insns.h>
#include <korvu/smp.h>

static void __wbinvd(void *dummy) { wbinvd(); }

extern "C" {

int wbinvd_on_cpu(int cpu) { return smp_call_function_single(cpu, __wbinvd, nullptr, 1); }

int wbinvd_on_all_cpus(void)
{
	on_each_cpu(__wbinvd, nullptr, 1);
	return 0;
}

} // extern "C"
