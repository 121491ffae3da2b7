// In-kernel tests of parallel data processing: objects finished out of
// order are serialised in submission order, also across the wrap of the
// sequence counter; a serial CPU outside the mask is replaced and reported;
// a mask without an online CPU (written through the sysfs file, or left
// by taking its last CPU offline) stops submissions until it is valid
// again; the start-up splitter's chunks.
#include <korvu/bottom_half.h>
#include <korvu/completion.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/padata.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

namespace padata_ktest {

constexpr int kObjects = 12;

/* One stream: its parallel steps only collect the objects, so that the
 * test decides the order in which they finish. */
struct Stream {
	struct padata_instance *pinst = nullptr;
	struct padata_shell *ps = nullptr;
	struct Obj {
		struct padata_priv priv;
		int id;
	} objs[kObjects];
	spinlock_t lock;
	struct Obj *parallel_done[kObjects];
	int nparallel = 0;
	int serial_order[kObjects];
	int nserial = 0;
	struct completion all_serial;
	int expect_serial = 0;

	Stream()
	{
		spin_lock_init(&lock);
		init_completion(&all_serial);
		pinst = padata_alloc("ktest_padata");
		if (pinst)
			ps = padata_alloc_shell(pinst);
	}
	~Stream()
	{
		padata_free_shell(ps);
		if (pinst)
			padata_free(pinst);
	}
};

static Stream *current_stream;

static void parallel_fn(struct padata_priv *priv)
{
	Stream *s = current_stream;
	auto *obj = container_of(priv, Stream::Obj, priv);

	spin_lock(&s->lock);
	s->parallel_done[s->nparallel++] = obj;
	spin_unlock(&s->lock);
}

static void serial_fn(struct padata_priv *priv)
{
	Stream *s = current_stream;
	auto *obj = container_of(priv, Stream::Obj, priv);
	bool done;

	spin_lock(&s->lock);
	s->serial_order[s->nserial++] = obj->id;
	done = s->nserial == s->expect_serial;
	spin_unlock(&s->lock);
	if (done)
		complete(&s->all_serial);
}

static int submit(Stream *s, int id, int *cb_cpu)
{
	memset(&s->objs[id].priv, 0, sizeof(s->objs[id].priv));
	s->objs[id].id = id;
	s->objs[id].priv.parallel = parallel_fn;
	s->objs[id].priv.serial = serial_fn;
	return padata_do_parallel(s->ps, &s->objs[id].priv, cb_cpu);
}

/* Waits until every submitted object passed its parallel step. */
static bool wait_parallel(Stream *s, int n)
{
	for (int i = 0; i < 500; i++) {
		if (READ_ONCE(s->nparallel) == n)
			return true;
		schedule_timeout_uninterruptible(1);
	}
	return false;
}

/* Submits n objects, finishes them last first, and checks that their
 * serial steps ran in submission order. */
static void run_reversed(struct ktest *t, Stream *s, int n)
{
	int cb_cpu = (int)cpumask_first(cpu_online_mask);

	s->nparallel = 0;
	s->nserial = 0;
	s->expect_serial = n;
	reinit_completion(&s->all_serial);
	for (int i = 0; i < n; i++)
		KTEST_ASSERT_EQ(t, submit(s, i, &cb_cpu), 0);
	KTEST_ASSERT(t, wait_parallel(s, n));
	/* The latest-numbered object first. */
	for (int i = n - 1; i >= 0; i--) {
		local_bh_disable();
		padata_do_serial(&s->objs[i].priv);
		local_bh_enable();
	}
	KTEST_ASSERT(t, wait_for_completion_timeout(&s->all_serial, 5 * HZ) != 0);
	for (int i = 0; i < n; i++)
		KTEST_EXPECT_EQ(t, s->serial_order[i], i);
}

static struct attribute *find_attr(struct padata_instance *pinst, const char *file)
{
	for (struct attribute **attrs = pinst->kobj.ktype->default_groups[0]->attrs; *attrs; attrs++)
		if (!strcmp((*attrs)->name, file))
			return *attrs;
	return nullptr;
}

static ssize_t store_mask(struct padata_instance *pinst, const char *file, const char *text)
{
	return pinst->kobj.ktype->sysfs_ops->store(&pinst->kobj, find_attr(pinst, file), text, strlen(text));
}

static ssize_t show_mask(struct padata_instance *pinst, const char *file, char *page)
{
	return pinst->kobj.ktype->sysfs_ops->show(&pinst->kobj, find_attr(pinst, file), page);
}

/* Finishes one submitted object and waits for its serial step. */
static void finish_one(struct ktest *t, Stream *s, int id)
{
	KTEST_ASSERT(t, wait_parallel(s, 1));
	s->expect_serial = 1;
	local_bh_disable();
	padata_do_serial(&s->objs[id].priv);
	local_bh_enable();
	KTEST_EXPECT(t, wait_for_completion_timeout(&s->all_serial, 5 * HZ) != 0);
}

} // namespace padata_ktest

using namespace padata_ktest;

KTEST(padata, reversed_objects_serialise_in_submission_order)
{
	Stream s;

	KTEST_ASSERT(t, s.ps != nullptr);
	current_stream = &s;
	run_reversed(t, &s, kObjects);
}

/* The counter wraps past its maximum in the middle of the stream. */
KTEST(padata, sequence_wrap_keeps_the_order)
{
	Stream s;

	KTEST_ASSERT(t, s.ps != nullptr);
	current_stream = &s;
	struct parallel_data *pd = s.ps->pd;

	/* Nothing is in flight: the generation can be moved to just before
	 * the wrap, its next expected number and CPU matching. */
	pd->seq_nr = 0xFFFFFFFAu;
	pd->processed = 0xFFFFFFFBu;
	pd->cpu = (int)cpumask_nth(0xFFFFFFFBu % cpumask_weight(pd->cpumask.pcpu), pd->cpumask.pcpu);
	run_reversed(t, &s, kObjects);
	KTEST_EXPECT_EQ(t, pd->processed, 0xFFFFFFFBu + kObjects);
}

/* A serial CPU outside the mask becomes the mask's CPU at index (cb_cpu
 * modulo its weight), and the caller sees it. */
KTEST(padata, serial_cpu_outside_the_mask_is_replaced)
{
	Stream s;
	cpumask_var_t mask;

	KTEST_ASSERT(t, s.ps != nullptr);
	current_stream = &s;
	if (num_online_cpus() < 3)
		KTEST_SKIP(t, "needs three online CPUs");
	unsigned int first = cpumask_first(cpu_online_mask);
	unsigned int second = cpumask_next((int)first, cpu_online_mask);
	unsigned int third = cpumask_next((int)second, cpu_online_mask);

	KTEST_ASSERT(t, alloc_cpumask_var(&mask, GFP_KERNEL));
	cpumask_clear(mask);
	cpumask_set_cpu(first, mask);
	cpumask_set_cpu(second, mask);
	KTEST_EXPECT_EQ(t, padata_set_cpumask(s.pinst, PADATA_CPU_SERIAL, mask), 0);
	KTEST_EXPECT_EQ(t, padata_set_cpumask(s.pinst, 3, mask), -EINVAL);
	free_cpumask_var(mask);

	int cb_cpu = (int)third;

	KTEST_ASSERT_EQ(t, submit(&s, 0, &cb_cpu), 0);
	KTEST_EXPECT_EQ(t, cb_cpu, (int)(third % 2 ? second : first));
	KTEST_EXPECT_EQ(t, s.objs[0].priv.cb_cpu, cb_cpu);
	finish_one(t, &s, 0);

	/* The file shows the mask as a hexadecimal bitmap. */
	char want[64];
	char *page = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);

	KTEST_ASSERT(t, page != nullptr);
	snprintf(want, sizeof(want), "%x\n", (1u << first) | (1u << second));
	KTEST_EXPECT_GT(t, show_mask(s.pinst, "serial_cpumask", page), 0);
	KTEST_EXPECT_STREQ(t, page + strspn(page, "0,"), want);
	kfree(page);
}

/* A mask written with no online CPU is taken, but submissions fail until
 * a usable one is written; bad text is refused with the parser's error. */
KTEST(padata, mask_without_online_cpu_stops_submissions)
{
	Stream s;
	int cb_cpu = 0;

	KTEST_ASSERT(t, s.ps != nullptr);
	current_stream = &s;
	KTEST_EXPECT_EQ(t, store_mask(s.pinst, "parallel_cpumask", "0"), 1);
	KTEST_EXPECT_EQ(t, submit(&s, 0, &cb_cpu), -EINVAL);
	KTEST_EXPECT_LT(t, store_mask(s.pinst, "parallel_cpumask", "zz"), 0);
	KTEST_EXPECT_EQ(t, store_mask(s.pinst, "parallel_cpumask", "1\n"), 2);
	cb_cpu = 0;
	KTEST_EXPECT_EQ(t, submit(&s, 1, &cb_cpu), 0);
	finish_one(t, &s, 1);
}

/* Taking the parallel mask's only CPU offline stops the instance;
 * bringing it back restarts it. */
KTEST(padata, offlining_the_last_parallel_cpu_stops_it)
{
	Stream s;
	cpumask_var_t mask;

	KTEST_ASSERT(t, s.ps != nullptr);
	current_stream = &s;
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second online CPU");
	unsigned int victim = cpumask_last(cpu_online_mask);
	int cb_cpu = (int)cpumask_first(cpu_online_mask);

	KTEST_ASSERT(t, alloc_cpumask_var(&mask, GFP_KERNEL));
	cpumask_clear(mask);
	cpumask_set_cpu(victim, mask);
	KTEST_EXPECT_EQ(t, padata_set_cpumask(s.pinst, PADATA_CPU_PARALLEL, mask), 0);
	free_cpumask_var(mask);

	KTEST_ASSERT_EQ(t, remove_cpu(victim), 0);
	KTEST_EXPECT_EQ(t, submit(&s, 0, &cb_cpu), -EINVAL);
	KTEST_ASSERT_EQ(t, add_cpu(victim), 0);
	KTEST_EXPECT_EQ(t, submit(&s, 1, &cb_cpu), 0);
	finish_one(t, &s, 1);
}

namespace padata_ktest {

struct Chunks {
	spinlock_t lock;
	unsigned long start[16], end[16];
	int n;
};

static void record_chunk(unsigned long start, unsigned long end, void *arg)
{
	auto *c = (Chunks *)arg;

	spin_lock(&c->lock);
	if (c->n < 16) {
		c->start[c->n] = start;
		c->end[c->n] = end;
	}
	c->n++;
	spin_unlock(&c->lock);
}

} // namespace padata_ktest

/* The splitter's chunks cover the job once, on chunk boundaries. */
KTEST(padata, multithreaded_job_chunks)
{
	static const struct {
		unsigned long start, size, align, min_chunk;
		int max_threads;
		int nchunks;
		unsigned long chunk;
	} cases[] = {
		/* Two participants, chunks of 4, 4 and 2. */
		{0, 10, 1, 4, 8, 3, 4},
		/* One thread: the whole range in one call. */
		{5, 100, 1, 1, 1, 1, 100},
		/* Aligned chunks of 8 from an unaligned start: the first ends
		 * on the boundary. */
		{3, 64, 8, 1, 4, 9, 8},
	};

	for (const auto &c : cases) {
		Chunks got = {};
		struct padata_mt_job job = {
			.thread_fn = record_chunk,
			.fn_arg = &got,
			.start = c.start,
			.size = c.size,
			.align = c.align,
			.min_chunk = c.min_chunk,
			.max_threads = c.max_threads,
			.numa_aware = false,
		};

		spin_lock_init(&got.lock);
		padata_do_multithreaded(&job);
		KTEST_ASSERT_EQ(t, got.n, c.nchunks);
		/* Sort by start: the helpers ran in any order. */
		for (int i = 1; i < got.n; i++)
			for (int j = i; j > 0 && got.start[j - 1] > got.start[j]; j--) {
				unsigned long a = got.start[j], b = got.end[j];

				got.start[j] = got.start[j - 1];
				got.end[j] = got.end[j - 1];
				got.start[j - 1] = a;
				got.end[j - 1] = b;
			}
		unsigned long pos = c.start;

		for (int i = 0; i < got.n; i++) {
			KTEST_EXPECT_EQ(t, got.start[i], pos);
			if (i > 0 && i < got.n - 1)
				KTEST_EXPECT_EQ(t, got.end[i] - got.start[i], c.chunk);
			pos = got.end[i];
		}
		KTEST_EXPECT_EQ(t, pos, c.start + c.size);
		if (c.nchunks == 3 && c.size == 10)
			KTEST_EXPECT_EQ(t, got.end[0] - got.start[0], 4UL);
	}
}
