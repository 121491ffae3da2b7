// kmalloc and kfree against the C library's malloc and free, for the sizes
// most kernel objects have. Run with `make bench`.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <korvu/jump_label.h>
#include <korvu/slab.h>

#include "../internal.h"

namespace {

/* One object allocated and freed again: the fast paths of both. */
void BM_KmallocKfree(benchmark::State &state)
{
	size_t size = state.range(0);

	for (auto _ : state) {
		void *p = kmalloc(size, GFP_KERNEL);
		benchmark::DoNotOptimize(p);
		kfree(p);
	}
}

/* The same without zeroing on allocation (the "init_on_alloc=0" boot). */
void BM_KmallocKfreeNoInit(benchmark::State &state)
{
	size_t size = state.range(0);

	static_branch_disable(&init_on_alloc);
	for (auto _ : state) {
		void *p = kmalloc(size, GFP_KERNEL);
		benchmark::DoNotOptimize(p);
		kfree(p);
	}
	static_branch_enable(&init_on_alloc);
}

void BM_MallocFree(benchmark::State &state)
{
	size_t size = state.range(0);

	for (auto _ : state) {
		void *p = malloc(size);
		benchmark::DoNotOptimize(p);
		free(p);
	}
}

/* Batches of 64: the chain is popped and pushed, not one slot reused. */
void BM_KmallocKfreeBatch(benchmark::State &state)
{
	size_t size = state.range(0);
	void *p[64];

	for (auto _ : state) {
		for (void *&q : p)
			q = kmalloc(size, GFP_KERNEL);
		benchmark::DoNotOptimize(p);
		for (void *q : p)
			kfree(q);
	}
	state.SetItemsProcessed(state.iterations() * 64);
}

void BM_MallocFreeBatch(benchmark::State &state)
{
	size_t size = state.range(0);
	void *p[64];

	for (auto _ : state) {
		for (void *&q : p)
			q = malloc(size);
		benchmark::DoNotOptimize(p);
		for (void *q : p)
			free(q);
	}
	state.SetItemsProcessed(state.iterations() * 64);
}

BENCHMARK(BM_KmallocKfree)->Arg(64)->Arg(512);
BENCHMARK(BM_KmallocKfreeNoInit)->Arg(64)->Arg(512);
BENCHMARK(BM_MallocFree)->Arg(64)->Arg(512);
BENCHMARK(BM_KmallocKfreeBatch)->Arg(64)->Arg(512);
BENCHMARK(BM_MallocFreeBatch)->Arg(64)->Arg(512);

} // namespace
