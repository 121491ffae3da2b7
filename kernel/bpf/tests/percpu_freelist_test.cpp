// The per-processor free list: how populate spreads a buffer over the
// possible processors (the host's, however many it has), that pops reach every list and the extra one, and
// that objects are neither lost nor handed out twice when threads pop and
// push at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <korvu/cpumask.h>
#include <korvu/percpu.h>

#include "../percpu_freelist.h"

namespace percpu_freelist_test {

namespace {

struct Elem {
	struct pcpu_freelist_node fnode;
	u32 id;
};

struct Pool {
	struct pcpu_freelist s = {};
	std::vector<Elem> elems;

	explicit Pool(u32 n) : elems(n)
	{
		for (u32 i = 0; i < n; i++)
			elems[i].id = i;
		EXPECT_EQ(pcpu_freelist_init(&s), 0);
		pcpu_freelist_populate(&s, elems.data(), sizeof(Elem), n);
	}
	~Pool() { pcpu_freelist_destroy(&s); }

	static u32 length(const struct pcpu_freelist_head *head)
	{
		u32 n = 0;

		for (const struct pcpu_freelist_node *p = head->first; p; p = p->next)
			n++;
		return n;
	}
};

} // namespace

TEST(PcpuFreelist, PopulateSpreadsObjectsOverThePossibleProcessors)
{
	const u32 cpus = num_possible_cpus();
	const u32 n = 2 * cpus + 2;
	Pool pool(n);
	u32 i = 0, total = 0;
	unsigned int cpu;

	/* The first n % P processors take one more, each list holding its
	 * share with the last object pushed first. */
	for_each_possible_cpu(cpu) {
		const struct pcpu_freelist_head *head = per_cpu_ptr(pool.s.freelist, cpu);
		u32 want = n / cpus + (i < n % cpus ? 1 : 0);

		EXPECT_EQ(Pool::length(head), want) << cpu;
		total += want;
		if (head->first)
			EXPECT_EQ(((const Elem *)head->first)->id, total - 1) << cpu;
		i++;
	}
	EXPECT_EQ(total, n);
	EXPECT_EQ(Pool::length(&pool.s.extralist), 0u);
}

TEST(PcpuFreelist, PopsEmptyEveryListAndPushesRefillThem)
{
	const u32 n = 3 * num_possible_cpus() + 1;
	Pool pool(n);
	std::set<u32> seen;
	struct pcpu_freelist_node *node;

	while ((node = pcpu_freelist_pop(&pool.s)))
		EXPECT_TRUE(seen.insert(((Elem *)node)->id).second);
	EXPECT_EQ(seen.size(), n);
	/* An object left on the extra list alone is still found. */
	pool.s.extralist.first = &pool.elems[n - 1].fnode;
	pool.elems[n - 1].fnode.next = nullptr;
	node = pcpu_freelist_pop(&pool.s);
	ASSERT_NE(node, nullptr);
	EXPECT_EQ(((Elem *)node)->id, n - 1);
	EXPECT_EQ(pcpu_freelist_pop(&pool.s), nullptr);
	for (auto &e : pool.elems)
		pcpu_freelist_push(&pool.s, &e.fnode);
	u32 count = 0;
	while (pcpu_freelist_pop(&pool.s))
		count++;
	EXPECT_EQ(count, n);
}

TEST(PcpuFreelist, ConcurrentPopsAndPushesLoseAndDoubleNothing)
{
	const u32 n = 64;
	Pool pool(n);
	std::atomic<int> held[64] = {};
	std::atomic<int> doubled{0}, go{0};
	std::vector<std::thread> th;

	for (int t = 0; t < 4; t++)
		th.emplace_back([&] {
			while (!go.load())
				;
			for (int i = 0; i < 20000; i++) {
				struct pcpu_freelist_node *node = pcpu_freelist_pop(&pool.s);

				if (!node)
					continue;
				u32 id = ((Elem *)node)->id;
				if (held[id].fetch_add(1) != 0)
					doubled++;
				held[id].fetch_sub(1);
				pcpu_freelist_push(&pool.s, node);
			}
		});
	go = 1;
	for (auto &x : th)
		x.join();
	EXPECT_EQ(doubled.load(), 0);
	std::set<u32> seen;
	struct pcpu_freelist_node *node;
	while ((node = pcpu_freelist_pop(&pool.s)))
		EXPECT_TRUE(seen.insert(((Elem *)node)->id).second);
	EXPECT_EQ(seen.size(), n);
}

} // namespace percpu_freelist_test
