// vmalloc and vfree of 4 KiB against the C library's malloc and free of
// the same size, in one run. vmalloc does far more (a virtual range, a
// page, a page-table entry, lazy release and batched purges), so the ratio
// is the figure to watch, not parity.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <korvu/vmalloc.h>

namespace {

void BM_vmalloc_vfree_4k(benchmark::State &state)
{
	/* vmalloc's records come from slab caches, which exist once the
	 * program's memory has booted: start it on first use, not while
	 * static objects are still being constructed. */
	static bool started = (vmalloc_init(), true);

	benchmark::DoNotOptimize(started);
	for (auto _ : state) {
		void *p = vmalloc(4096);

		benchmark::DoNotOptimize(p);
		vfree(p);
	}
}
BENCHMARK(BM_vmalloc_vfree_4k);

void BM_malloc_free_4k(benchmark::State &state)
{
	for (auto _ : state) {
		void *p = malloc(4096);

		benchmark::DoNotOptimize(p);
		free(p);
	}
}
BENCHMARK(BM_malloc_free_4k);

} // namespace
