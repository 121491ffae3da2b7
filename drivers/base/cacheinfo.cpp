// The per-CPU cache-information records.
//
// Until the cache-information devices: each processor gets a fixed array
// of leaves in its per-CPU area, and nothing shows them in sysfs.
#include <korvu/cacheinfo.h>
#include <korvu/percpu.h>

extern "C" {

static DEFINE_PER_CPU(struct cacheinfo[MAX_CACHE_LEAVES], ci_leaves);
static DEFINE_PER_CPU(struct cpu_cacheinfo, ci_cpu_cacheinfo);

struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu)
{
	struct cpu_cacheinfo *ci = &per_cpu(ci_cpu_cacheinfo, cpu);

	/* Set on every call: a pointer stored before the per-CPU areas were
	 * copied would still point into the load image. */
	ci->info_list = per_cpu(ci_leaves, cpu);
	return ci;
}

} // extern "C"
