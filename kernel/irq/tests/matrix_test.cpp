// The vector matrix: the CPU choices and counts of the allocator's own
// examples, reservation and removal of managed vectors, system vectors,
// refusal of inconsistent frees, exhaustion, and a random run against a
// plain model of every CPU's vectors with the bitmaps checked after each
// step.
#include <gtest/gtest.h>

#include <bitset>
#include <random>
#include <set>
#include <vector>

#include <host/log_capture.h>

#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/slab.h>

#include "../matrix.h"
#include "irq_machine.h"

namespace matrix_test {

using irq_machine::kCpus;
using irq_machine::OnCpu;

// Checks the vector allocator on four CPUs, first by worked examples and then by a long random run
// against Model, which recomputes each result from plain bit sets. The fixture owns one matrix
// whose allocatable range is 16 to 31 unless a test builds another. Onlining, offlining and
// assigning act on the calling CPU, so the helpers pose as the wanted CPU through OnCpu for the
// length of the call. Mask turns a list of CPU numbers into the cpumask the allocator takes.
struct Mask {
	struct cpumask m = {};

	Mask(std::initializer_list<unsigned int> cpus)
	{
		for (unsigned int c : cpus)
			cpumask_set_cpu(c, &m);
	}
	// Overloaded so that &Mask{0, 1} can be written in a call: the built-in operator cannot take
	// the address of a temporary. The pointer is good only until the end of the full expression.
	const struct cpumask *operator&() const { return &m; }
};

// Counters are read straight from the matrix and its per-CPU maps, so a test can check the
// bookkeeping as well as the returned vector.
class Matrix : public ::testing::Test {
protected:
	// Overwrites m_ without freeing it, so a test that wants another size has to call TearDown
	// first. The range runs from start up to but not including end.
	void Make(unsigned int bits, unsigned int start, unsigned int end)
	{
		m_ = irq_alloc_matrix(bits, start, end);
		ASSERT_NE(m_, nullptr);
	}
	// 64 bits with vectors 16 to 31 allocatable: 16 per CPU, the number the expectations below
	// count from.
	void SetUp() override { Make(64, 16, 32); }
	void TearDown() override
	{
		// The per-CPU maps are a separate allocation reached through the matrix, so they go first.
		free_percpu(m_->maps);
		kfree(m_);
	}

	// Reaches any CPU's map without posing as that CPU.
	struct cpumap *map(unsigned int cpu) { return per_cpu_ptr(m_->maps, cpu); }

	void Online(unsigned int cpu)
	{
		OnCpu on(cpu);
		irq_matrix_online(m_);
	}
	void Offline(unsigned int cpu)
	{
		OnCpu on(cpu);
		irq_matrix_offline(m_);
	}
	void AllOnline()
	{
		for (unsigned int cpu = 0; cpu < kCpus; cpu++)
			Online(cpu);
	}
	/* Takes n vectors of cpu's range out of ordinary use. */
	void Use(unsigned int cpu, unsigned int n)
	{
		OnCpu on(cpu);
		// Stops on n alone, so a caller must not ask for more vectors than are unassigned. Only
		// alloc_map is consulted, which is why tests call this before they reserve managed vectors
		// or set system ones.
		for (unsigned int bit = m_->alloc_start; n; bit++)
			if (!test_bit(bit, map(cpu)->alloc_map)) {
				irq_matrix_assign(m_, bit);
				n--;
			}
	}

	struct irq_matrix *m_ = nullptr;
};

// CPUs 1 and 2 tie with 12 available each, and the lower number wins. cpu starts at 99, a number
// no CPU has, so a call that failed to store its choice would show.
TEST_F(Matrix, OrdinaryAllocationTakesTheCpuWithMostAvailableLowestOnTies)
{
	AllOnline();
	/* 16 allocatable: available 10, 12, 12, 9. */
	Use(0, 6);
	Use(1, 4);
	Use(2, 4);
	Use(3, 7);
	unsigned int cpu = 99;
	int vec = irq_matrix_alloc(m_, &Mask{0, 1, 2, 3}, false, &cpu);
	EXPECT_EQ(cpu, 1u);
	/* The lowest free vector of CPU 1's range. */
	EXPECT_EQ(vec, 16 + 4);
	EXPECT_EQ(map(1)->available, 11u);
	// Only CPU 1 changed: 12 - 1 = 11 available and 4 + 1 = 5 allocated.
	EXPECT_EQ(m_->global_available, 10u + 11 + 12 + 9);
	EXPECT_EQ(m_->total_allocated, 6u + 5 + 4 + 7);
}

// Four rounds reserve vectors 16 to 19 on every CPU. After the set-up 2, 1, 1 and 3 of them are in
// use; CPUs 1 and 2 tie, and here the higher number wins, the reverse of ordinary allocation.
TEST_F(Matrix, ManagedAllocationTakesTheCpuWithFewestInUseHighestOnTies)
{
	AllOnline();
	ASSERT_EQ(irq_matrix_reserve_managed(m_, &Mask{0, 1, 2, 3}), 0);
	ASSERT_EQ(irq_matrix_reserve_managed(m_, &Mask{0, 1, 2, 3}), 0);
	ASSERT_EQ(irq_matrix_reserve_managed(m_, &Mask{0, 1, 2, 3}), 0);
	ASSERT_EQ(irq_matrix_reserve_managed(m_, &Mask{0, 1, 2, 3}), 0);
	const unsigned int in_use[kCpus] = {2, 1, 1, 3};
	for (unsigned int cpu = 0; cpu < kCpus; cpu++)
		for (unsigned int i = 0; i < in_use[cpu]; i++) {
			unsigned int got;
			// A mask of one CPU forces the allocation there, whatever the other CPUs have in use.
			ASSERT_GE(irq_matrix_alloc_managed(m_, &Mask{cpu}, &got), 0);
			ASSERT_EQ(got, cpu);
		}
	unsigned int cpu = 99;
	int vec = irq_matrix_alloc_managed(m_, &Mask{0, 1, 2, 3}, &cpu);
	EXPECT_EQ(cpu, 2u);
	/* CPU 2's reservations are 16-19; 16 is in use. */
	EXPECT_EQ(vec, 17);
	EXPECT_EQ(map(2)->managed_allocated, 2u);
	/* Reservation charged available; allocation does not again. */
	EXPECT_EQ(map(2)->available, 16u - 4);
}

// An empty mask gives -EINVAL; a mask that names CPUs but yields no vector gives -ENOSPC, whether
// they are offline, full or without a reservation.
TEST_F(Matrix, AllocationErrors)
{
	unsigned int cpu = 77;

	/* Nothing online yet. */
	EXPECT_EQ(irq_matrix_alloc(m_, &Mask{0, 1}, false, &cpu), -ENOSPC);
	EXPECT_EQ(irq_matrix_alloc_managed(m_, &Mask{0, 1}, &cpu), -ENOSPC);
	Online(1);
	EXPECT_EQ(irq_matrix_alloc(m_, &Mask{}, false, &cpu), -EINVAL);
	EXPECT_EQ(irq_matrix_alloc_managed(m_, &Mask{}, &cpu), -EINVAL);
	EXPECT_EQ(irq_matrix_alloc(m_, &Mask{0, 2, 3}, false, &cpu), -ENOSPC);
	/* Online, but no managed vector reserved there. */
	EXPECT_EQ(irq_matrix_alloc_managed(m_, &Mask{1}, &cpu), -ENOSPC);
	/* A CPU with nothing available is never chosen, even alone. */
	Use(1, 16);
	EXPECT_EQ(map(1)->available, 0u);
	EXPECT_EQ(irq_matrix_alloc(m_, &Mask{1}, false, &cpu), -ENOSPC);
	// A failing call leaves the caller's CPU variable as it was, and the 16 in the total come from
	// Use alone.
	EXPECT_EQ(cpu, 77u);
	EXPECT_EQ(m_->total_allocated, 16u);
}

TEST_F(Matrix, ExhaustionGivesEveryAllocatableVectorOnce)
{
	Online(0);
	std::set<std::pair<unsigned int, int>> seen;
	unsigned int cpu;
	int vec;
	while ((vec = irq_matrix_alloc(m_, &Mask{0}, false, &cpu)) >= 0) {
		// The insertion reports false for a pair already present, so a vector handed out twice is
		// caught here.
		EXPECT_TRUE(seen.insert({cpu, vec}).second);
		EXPECT_GE(vec, 16);
		EXPECT_LT(vec, 32);
	}
	EXPECT_EQ(vec, -ENOSPC);
	EXPECT_EQ(seen.size(), 16u);
	EXPECT_EQ(m_->global_available, 0u);
	/* Offline CPUs take no part until they come online. */
	EXPECT_EQ(irq_matrix_alloc(m_, &Mask{0, 1, 2, 3}, false, &cpu), -ENOSPC);
	for (unsigned int c = 1; c < kCpus; c++)
		Online(c);
	// The three new CPUs bring 48 vectors. With CPU 0 full, exactly that many calls succeed, and
	// the total reaches 4 * 16 = 64.
	for (unsigned int i = 0; i < 3 * 16; i++)
		ASSERT_GE(irq_matrix_alloc(m_, &Mask{0, 1, 2, 3}, false, &cpu), 0) << i;
	EXPECT_EQ(irq_matrix_alloc(m_, &Mask{0, 1, 2, 3}, false, &cpu), -ENOSPC);
	EXPECT_EQ(m_->total_allocated, 64u);
}

// The vectors are set while posing as CPU 0 and before any CPU is online, yet they hold for all:
// CPU 3 must not hand out 20 either.
TEST_F(Matrix, SystemVectorsAreNeverHandedOut)
{
	{
		OnCpu on(0);
		irq_matrix_assign_system(m_, 20, false); /* inside the range */
		irq_matrix_assign_system(m_, 40, false); /* outside */
	}
	// Only vector 20 lies in the range and costs each CPU one: 16 - 1 = 15. Vector 40 was never
	// available, so it is not counted.
	EXPECT_EQ(m_->systembits_inalloc, 1u);
	AllOnline();
	EXPECT_EQ(map(0)->available, 15u);
	unsigned int cpu;
	std::set<int> vecs;
	int vec;
	while ((vec = irq_matrix_alloc(m_, &Mask{3}, false, &cpu)) >= 0)
		vecs.insert(vec);
	EXPECT_EQ(vecs.size(), 15u);
	EXPECT_EQ(vecs.count(20), 0u);
}

TEST_F(Matrix, SystemVectorReplacesALegacyVectorOfTheBootCpu)
{
	Online(0);
	Use(0, 1); /* vector 16, as the legacy set-up assigns it */
	EXPECT_EQ(map(0)->allocated, 1u);
	{
		OnCpu on(0);
		// The last argument says that the vector may already be assigned on this CPU. It then
		// moves from the CPU's map to the system map, and both allocation counts fall from 1 to 0.
		irq_matrix_assign_system(m_, 16, true);
	}
	EXPECT_FALSE(test_bit(16, map(0)->alloc_map));
	EXPECT_TRUE(test_bit(16, m_->system_map));
	EXPECT_EQ(map(0)->allocated, 0u);
	EXPECT_EQ(m_->total_allocated, 0u);
}

TEST_F(Matrix, FreedManagedVectorStaysReservedAndIsReused)
{
	AllOnline();
	ASSERT_EQ(irq_matrix_reserve_managed(m_, &Mask{2}), 0);
	EXPECT_EQ(map(2)->managed, 1u);
	EXPECT_EQ(map(2)->available, 15u);
	unsigned int cpu;
	int vec = irq_matrix_alloc_managed(m_, &Mask{2}, &cpu);
	ASSERT_EQ(vec, 16);
	// The last argument marks the vector as managed: it leaves alloc_map but stays in managed_map,
	// so the available count remains 15 instead of rising to 16.
	irq_matrix_free(m_, 2, (unsigned int)vec, true);
	EXPECT_EQ(map(2)->managed, 1u);
	EXPECT_EQ(map(2)->managed_allocated, 0u);
	EXPECT_EQ(map(2)->available, 15u);
	EXPECT_TRUE(test_bit(16, map(2)->managed_map));
	/* Ordinary allocation keeps off the reservation. */
	EXPECT_EQ(irq_matrix_alloc(m_, &Mask{2}, false, &cpu), 17);
	EXPECT_EQ(irq_matrix_alloc_managed(m_, &Mask{2}, &cpu), 16);
	irq_matrix_remove_managed(m_, &Mask{2}); /* in use: nothing to give back */
}

TEST_F(Matrix, FailingManagedReservationLeavesEarlierCpusUnchanged)
{
	AllOnline();
	// CPU 2 has no vector left, so the reservation succeeds on CPUs 0 and 1 before it fails, and
	// those two have to be undone.
	Use(2, 16);
	unsigned int before[kCpus];
	for (unsigned int cpu = 0; cpu < kCpus; cpu++)
		before[cpu] = map(cpu)->available;
	unsigned int global = m_->global_available;

	EXPECT_EQ(irq_matrix_reserve_managed(m_, &Mask{0, 1, 2, 3}), -ENOSPC);
	for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
		EXPECT_EQ(map(cpu)->managed, 0u) << cpu;
		EXPECT_EQ(map(cpu)->available, before[cpu]) << cpu;
		// The counters alone could balance while a bit stayed behind, so the bitmap is checked
		// too.
		EXPECT_TRUE(bitmap_empty(map(cpu)->managed_map, 64)) << cpu;
	}
	EXPECT_EQ(m_->global_available, global);
}

// CPU 3 has 16 - 5 - 1 = 10 vectors available. Going offline takes those 10 out of the global
// count but leaves the CPU's own count alone, so coming back adds the same 10.
TEST_F(Matrix, OfflineCpuKeepsItsCountsAndReservations)
{
	AllOnline();
	Use(3, 5);
	ASSERT_EQ(irq_matrix_reserve_managed(m_, &Mask{3}), 0);
	EXPECT_EQ(map(3)->available, 10u);
	{
		OnCpu on(3);
		// With true the calling CPU is left out, which leaves the 16 of each of the other three.
		// irq_matrix_allocated likewise reports for the calling CPU, hence the 5.
		EXPECT_EQ(irq_matrix_available(m_, true), 3 * 16u);
		EXPECT_EQ(irq_matrix_allocated(m_), 5u);
	}
	Offline(3);
	EXPECT_EQ(m_->global_available, 3 * 16u);
	/* Reserving for an offline CPU charges no available count. */
	ASSERT_EQ(irq_matrix_reserve_managed(m_, &Mask{3}), 0);
	EXPECT_EQ(map(3)->available, 10u);
	Online(3);
	EXPECT_EQ(map(3)->available, 10u);
	EXPECT_EQ(map(3)->managed, 2u);
	EXPECT_EQ(m_->global_available, 3 * 16u + 10);
}

// A refused call must change no counter: a stray free that still counted would let the allocator
// promise vectors it does not have.
TEST_F(Matrix, InconsistentFreesAndAssignmentsAreRefused)
{
	AllOnline();
	unsigned int cpu;
	int vec = irq_matrix_alloc(m_, &Mask{1}, false, &cpu);
	ASSERT_GE(vec, 0);
	unsigned int avail = map(1)->available, total = m_->total_allocated;
	const struct {
		unsigned int cpu, bit;
	} bad_frees[] = {
		{1, (unsigned int)vec + 1}, /* not in use */
		{1, 8},			    /* below the range */
		{1, 32},		    /* past it */
		{0, (unsigned int)vec},	    /* in use on another CPU */
	};
	LogCapture log;
	for (const auto &f : bad_frees)
		irq_matrix_free(m_, f.cpu, f.bit, false);
	{
		// Assignment has no CPU argument, so the conflict with vec arises only while posing as CPU
		// 1, which holds it.
		OnCpu on(1);
		irq_matrix_assign(m_, (unsigned int)vec); /* already in use */
		irq_matrix_assign(m_, 40);		  /* outside the range */
	}
	EXPECT_EQ(map(1)->available, avail);
	EXPECT_EQ(m_->total_allocated, total);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
	// The genuine free still works after all the refusals and gives back the one vector.
	irq_matrix_free(m_, 1, (unsigned int)vec, false);
	EXPECT_EQ(map(1)->available, avail + 1);
}

TEST_F(Matrix, GlobalReservationIsCountedAndOverReservationReported)
{
	Online(0);
	for (unsigned int i = 0; i < 16; i++)
		irq_matrix_reserve(m_);
	EXPECT_EQ(irq_matrix_reserved(m_), 16u);
	LogCapture log;
	// One more than the 16 vectors there are. It is reported but still counted, so the total
	// becomes 17.
	irq_matrix_reserve(m_);
	EXPECT_NE(log.text().find("Interrupt reservation exceeds available resources\n"), std::string::npos);
	EXPECT_EQ(irq_matrix_reserved(m_), 17u);
	unsigned int cpu;
	// Passing true turns a reservation into a real vector, so the reserved count drops by one
	// without a call to irq_matrix_remove_reserved.
	ASSERT_GE(irq_matrix_alloc(m_, &Mask{0}, true, &cpu), 0);
	EXPECT_EQ(irq_matrix_reserved(m_), 16u);
	irq_matrix_remove_reserved(m_);
	EXPECT_EQ(irq_matrix_reserved(m_), 15u);
}

// The first range ends before it starts; the second ends one past the 64 bits of the map.
TEST(MatrixCreate, BadRangesAreRefused)
{
	LogCapture log;
	EXPECT_EQ(irq_alloc_matrix(64, 40, 30), nullptr);
	EXPECT_EQ(irq_alloc_matrix(64, 16, 65), nullptr);
}

/* Every CPU's vectors as plain bit sets, following the allocator's rules. */
struct Model {
	using Bits = std::bitset<128>;
	// alloc also holds the managed vectors in use. available is kept as a counter because it
	// cannot be derived from the bits: reservations made while a CPU is offline are not charged to
	// it. initialized stays set once the CPU has been online.
	struct Cpu {
		Bits alloc, managed;
		unsigned int available = 0, managed_allocated = 0;
		bool initialized = false, online = false;
	};
	unsigned int start, end;
	Bits system;
	Cpu cpu[kCpus];
	// global_available covers online CPUs only and moves with each CPU that comes or goes.
	unsigned int global_available = 0, global_reserved = 0, total_allocated = 0, online_maps = 0;
	unsigned int systembits_inalloc = 0;

	Model(unsigned int s, unsigned int e) : start(s), end(e) {}

	// Serves ordinary allocation and new managed reservations alike: both need a vector that is
	// not in use, not reserved and not a system one. Returns -1 if the range is full.
	int lowest_free(const Cpu &c) const
	{
		Bits used = c.alloc | c.managed | system;

		for (unsigned int b = start; b < end; b++)
			if (!used[b])
				return (int)b;
		return -1;
	}
	// A reservation is spare while its bit is set in managed but not in alloc. Returns -1 if there
	// is none.
	int lowest_free_managed(const Cpu &c) const
	{
		Bits spare = c.managed & ~c.alloc;

		for (unsigned int b = start; b < end; b++)
			if (spare[b])
				return (int)b;
		return -1;
	}
	/* The kernel's bitmap of 128 bits as a bit set. */
	static Bits of(const unsigned long *map) { return Bits(map[1]) << 64 | Bits(map[0]); }
};

// Each step picks one operation, applies it to the model and to the matrix, and compares return
// value, counters and bitmaps. A difference therefore shows in the step that caused it.
TEST_F(Matrix, RandomOperationsAgreeWithTheModel)
{
	// Frees the matrix from SetUp before Make replaces the pointer; the new one is freed by the
	// regular TearDown.
	TearDown();
	Make(128, 32, 72); /* 40 allocatable vectors */
	Model model(32, 72);
	// The fixed seed makes every run take the same steps, so the step number in a failure message
	// can be reached again.
	std::mt19937 rng(16);
	struct Allocation {
		unsigned int cpu, bit;
		bool managed;
	};
	// The vectors currently handed out, with the managed flag each was given under, so that a
	// random free always names a live vector in the right way.
	std::vector<Allocation> allocations;

	// Gives the same choice as a cpumask and as a list in ascending order, on which the tie rules
	// below depend. It may choose no CPU at all.
	auto random_mask = [&](Mask &mask, std::vector<unsigned int> &cpus) {
		for (unsigned int c = 0; c < kCpus; c++)
			if (rng() % 2) {
				cpumask_set_cpu(c, &mask.m);
				cpus.push_back(c);
			}
	};
	// A failed ASSERT leaves only this lambda, which is why the loop asks HasFatalFailure after
	// each call.
	auto check = [&](int step) {
		ASSERT_EQ(m_->global_available, model.global_available) << step;
		ASSERT_EQ(m_->global_reserved, model.global_reserved) << step;
		ASSERT_EQ(m_->total_allocated, model.total_allocated) << step;
		ASSERT_EQ(m_->online_maps, model.online_maps) << step;
		for (unsigned int c = 0; c < kCpus; c++) {
			const Model::Cpu &mc = model.cpu[c];
			struct cpumap *cm = map(c);

			ASSERT_EQ(cm->available, mc.available) << step << " cpu " << c;
			ASSERT_EQ(cm->allocated, mc.alloc.count()) << step << " cpu " << c;
			ASSERT_EQ(cm->managed, mc.managed.count()) << step << " cpu " << c;
			ASSERT_EQ(cm->managed_allocated, mc.managed_allocated) << step << " cpu " << c;
			ASSERT_EQ(cm->online, mc.online) << step;
			ASSERT_EQ(Model::of(cm->alloc_map), mc.alloc) << step << " cpu " << c;
			ASSERT_EQ(Model::of(cm->managed_map), mc.managed) << step << " cpu " << c;
		}
	};

	/* Two system vectors while only the boot CPU could be online. */
	for (unsigned int b : {40u, 100u}) {
		OnCpu on(0);
		irq_matrix_assign_system(m_, b, false);
		model.system.set(b);
		if (b >= model.start && b < model.end)
			model.systembits_inalloc++;
	}

	for (int step = 0; step < 20000; step++) {
		// Used only for going online or offline and for assignment; the other operations draw
		// their own masks.
		unsigned int c = rng() % kCpus;
		Model::Cpu &mc = model.cpu[c];

		switch (rng() % 10) {
		case 0: /* online or offline */
			if (mc.online) {
				Offline(c);
				model.global_available -= mc.available;
				mc.online = false;
				model.online_maps--;
			} else {
				Online(c);
				// The available count is worked out once, when the CPU first comes online. With
				// two vectors reserved before that it starts at 40 - (2 + 1) = 37; later returns
				// reuse the stored count.
				if (!mc.initialized) {
					mc.available = (model.end - model.start) -
						       ((unsigned int)mc.managed.count() + model.systembits_inalloc);
					mc.initialized = true;
				}
				model.global_available += mc.available;
				mc.online = true;
				model.online_maps++;
			}
			break;
		case 1: { /* managed reservation, all or nothing */
			Mask mask{};
			std::vector<unsigned int> cpus;
			random_mask(mask, cpus);
			// Kept because a failure part-way must give back what the earlier CPUs were charged.
			Model saved = model;
			bool ok = true;
			for (unsigned int cpu : cpus) {
				Model::Cpu &x = model.cpu[cpu];
				int b = model.lowest_free(x);

				if (b < 0) {
					ok = false;
					break;
				}
				x.managed.set((unsigned int)b);
				if (x.online) {
					x.available--;
					model.global_available--;
				}
			}
			if (!ok) {
				/* The undo gives back the lowest free reservations. */
				Model undo = saved;
				// Replays the reservations up to the CPU that failed, then drops the lowest spare
				// one on each. That need not be the one just made: with 35 spare from before and
				// 38 newly reserved, 35 is given back and 38 stays. The counters are those of the
				// saved model either way.
				for (unsigned int cpu : cpus) {
					Model::Cpu &x = undo.cpu[cpu];
					int b = saved.lowest_free(x);

					if (b < 0)
						break;
					x.managed.set((unsigned int)b);
					x.managed.reset((unsigned int)undo.lowest_free_managed(x));
				}
				model = undo;
			}
			ASSERT_EQ(irq_matrix_reserve_managed(m_, &mask), ok ? 0 : -ENOSPC) << step;
			break;
		}
		case 2: { /* managed removal, where a free reservation exists */
			Mask mask{};
			for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
				Model::Cpu &x = model.cpu[cpu];
				int b = model.lowest_free_managed(x);

				// Only CPUs with a spare reservation enter the mask, so the matrix is never asked
				// to remove one that does not exist.
				if (b < 0 || rng() % 2)
					continue;
				cpumask_set_cpu(cpu, &mask.m);
				x.managed.reset((unsigned int)b);
				if (x.online) {
					x.available++;
					model.global_available++;
				}
			}
			irq_matrix_remove_managed(m_, &mask);
			break;
		}
		case 3: { /* managed allocation */
			Mask mask{};
			std::vector<unsigned int> cpus;
			random_mask(mask, cpus);
			int want = cpus.empty() ? -EINVAL : -ENOSPC;
			// Walking upwards with <= lets a later CPU replace an equal one, so the highest number
			// wins a tie.
			unsigned int best = UINT_MAX, fewest = UINT_MAX;
			for (unsigned int cpu : cpus)
				if (model.cpu[cpu].online && model.cpu[cpu].managed_allocated <= fewest) {
					best = cpu;
					fewest = model.cpu[cpu].managed_allocated;
				}
			if (best != UINT_MAX) {
				Model::Cpu &x = model.cpu[best];
				int b = model.lowest_free_managed(x);

				// The CPU is chosen by its count in use alone. If it has no spare reservation the
				// call fails, even where another CPU of the mask has one.
				if (b >= 0) {
					want = b;
					x.alloc.set((unsigned int)b);
					x.managed_allocated++;
					model.total_allocated++;
					allocations.push_back({best, (unsigned int)b, true});
				}
			}
			unsigned int got = UINT_MAX;
			ASSERT_EQ(irq_matrix_alloc_managed(m_, &mask, &got), want) << step;
			if (want >= 0) {
				ASSERT_EQ(got, best) << step;
			}
			break;
		}
		case 4:
		case 5: { /* ordinary allocation */
			Mask mask{};
			std::vector<unsigned int> cpus;
			random_mask(mask, cpus);
			// A reservation is consumed only if one is outstanding, or the reserved count would
			// fall below 0.
			bool reserved = model.global_reserved > 0 && rng() % 2;
			int want = cpus.empty() ? -EINVAL : -ENOSPC;
			// Starting from 0 with a strict comparison rules out CPUs that have nothing available
			// and keeps the lowest number on a tie.
			unsigned int best = UINT_MAX, most = 0;
			for (unsigned int cpu : cpus)
				if (model.cpu[cpu].online && model.cpu[cpu].available > most) {
					best = cpu;
					most = model.cpu[cpu].available;
				}
			if (best != UINT_MAX) {
				Model::Cpu &x = model.cpu[best];
				int b = model.lowest_free(x);

				// A positive available count does not promise a vector, because reservations made
				// while the CPU was offline were not charged; want then stays -ENOSPC.
				if (b >= 0) {
					want = b;
					x.alloc.set((unsigned int)b);
					x.available--;
					model.total_allocated++;
					model.global_available--;
					if (reserved)
						model.global_reserved--;
					allocations.push_back({best, (unsigned int)b, false});
				}
			}
			unsigned int got = UINT_MAX;
			ASSERT_EQ(irq_matrix_alloc(m_, &mask, reserved, &got), want) << step;
			if (want >= 0) {
				ASSERT_EQ(got, best) << step;
			}
			break;
		}
		case 6:
		case 7: { /* free */
			if (allocations.empty())
				break;
			size_t i = rng() % allocations.size();
			Allocation a = allocations[i];
			Model::Cpu &x = model.cpu[a.cpu];

			allocations.erase(allocations.begin() + (long)i);
			// Only the alloc bit goes; a managed vector keeps its reservation and becomes spare
			// again.
			x.alloc.reset(a.bit);
			if (a.managed)
				x.managed_allocated--;
			// The total falls only if the CPU is online, whereas the CPU's own counts follow the
			// free in either case.
			if (x.online)
				model.total_allocated--;
			if (!a.managed) {
				x.available++;
				if (x.online)
					model.global_available++;
			}
			irq_matrix_free(m_, a.cpu, a.bit, a.managed);
			break;
		}
		case 8: { /* assignment on this CPU, of a vector nobody has */
			// Assignment is made by the CPU itself, so an offline one is passed over.
			if (!mc.online)
				break;
			int b = model.lowest_free(mc);
			if (b < 0)
				break;
			mc.alloc.set((unsigned int)b);
			mc.available--;
			model.total_allocated++;
			model.global_available--;
			// Recorded as unmanaged, so a later step can free it like any ordinary allocation.
			allocations.push_back({c, (unsigned int)b, false});
			OnCpu on(c);
			irq_matrix_assign(m_, (unsigned int)b);
			break;
		}
		case 9: /* global reservations */
			// Removes only what was reserved and adds only while fewer are reserved than
			// available, so this step does not provoke the over-reservation report.
			if (model.global_reserved && rng() % 2) {
				model.global_reserved--;
				irq_matrix_remove_reserved(m_);
			} else if (model.global_reserved < model.global_available) {
				model.global_reserved++;
				irq_matrix_reserve(m_);
			}
			break;
		}
		check(step);
		if (HasFatalFailure())
			return;
	}
}

} // namespace matrix_test
