// In-kernel tests of polling contexts and the receive soft interrupt: a
// run polls each context it found once within the budget, counts a time
// squeeze when the budget runs out and serves the contexts it did not
// finish last in the next run; a request that finds a context owned is
// not lost; interrupt deferral counts its completions; ids skip the
// processor numbers and ids in use.
#include <arch/hardirq.h>
#include <korvu/bottom_half.h>
#include <korvu/cpu.h>
#include <korvu/interrupt.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/numa.h>
#include <korvu/netdevice.h>
#include <korvu/sched.h>
#include <korvu/sprintf.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <korvu/timer.h>
#include <korvu/user_namespace.h>

namespace napi_ktest {

namespace {

constexpr int MAX_CTX = 6;

/* A test device's context: uses its whole weight for `full` passes, then
 * completes; every pass is logged in order. */
struct test_ctx {
	struct napi_struct napi;
	int full;
	int id;
	struct test_ctx *schedule_on_poll; /* scheduled from this one's first pass */
};

int poll_log[64];
int poll_count;

int test_poll(struct napi_struct *napi, int budget)
{
	auto *c = container_of(napi, struct test_ctx, napi);

	if (poll_count < (int)ARRAY_SIZE(poll_log))
		poll_log[poll_count] = c->id;
	poll_count++;
	if (c->schedule_on_poll) {
		napi_schedule(&c->schedule_on_poll->napi);
		c->schedule_on_poll = nullptr;
	}
	if (c->full > 0) {
		c->full--;
		return budget;
	}
	napi_complete_done(napi, 0);
	return 0;
}

struct fixture {
	struct net_device *dev;
	struct test_ctx ctx[MAX_CTX];
	int saved_usecs;

	bool init(int n)
	{
		dev = alloc_netdev_dummy(0);
		if (!dev)
			return false;
		memset(ctx, 0, sizeof(ctx));
		for (int i = 0; i < n; i++) {
			ctx[i].id = i;
			netif_napi_add_weight(dev, &ctx[i].napi, test_poll, 64);
			napi_enable(&ctx[i].napi);
		}
		poll_count = 0;
		/* The time limit must not end a run early on a loaded host. */
		saved_usecs = net_hotdata.netdev_budget_usecs;
		WRITE_ONCE(net_hotdata.netdev_budget_usecs, 100 * USEC_PER_SEC);
		return true;
	}

	void fini(int n)
	{
		WRITE_ONCE(net_hotdata.netdev_budget_usecs, saved_usecs);
		for (int i = 0; i < n; i++) {
			napi_disable(&ctx[i].napi);
			netif_napi_del(&ctx[i].napi);
		}
		free_netdev(dev);
	}
};

/* The ids of the contexts on this processor's poll list, in order. */
int poll_list_ids(struct fixture *f, int *ids, int max)
{
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	struct napi_struct *n;
	int k = 0;

	list_for_each_entry(n, &sd->poll_list, poll_list) {
		if (n->poll != test_poll)
			continue;
		if (k < max)
			ids[k] = container_of(n, struct test_ctx, napi)->id;
		k++;
	}
	return k;
}

} // namespace

/* Contexts that use their whole weight are polled once a run and go back
 * to the tail; with five of them the fifth pass takes the budget of 300
 * to -20 and counts one squeeze, two of them count none. A context
 * scheduled during the run comes before those that used their weight. */
KTEST(napi, time_squeeze)
{
	struct case_t {
		int contexts;
		unsigned int squeezes;
	} cases[] = {{2, 0}, {5, 1}};

	for (const auto &c : cases) {
		static struct fixture f;
		KTEST_ASSERT(t, f.init(c.contexts + 1));
		KTEST_ASSERT_EQ(t, READ_ONCE(net_hotdata.netdev_budget), 300);
		struct test_ctx *late = &f.ctx[c.contexts];

		for (int i = 0; i < c.contexts; i++)
			f.ctx[i].full = 1;
		f.ctx[0].schedule_on_poll = late;

		local_bh_disable();
		struct softnet_data *sd = this_cpu_ptr(&softnet_data);
		unsigned int squeeze = sd->time_squeeze;
		for (int i = 0; i < c.contexts; i++)
			KTEST_EXPECT(t, napi_schedule(&f.ctx[i].napi));
		net_rx_action();

		KTEST_EXPECT_EQ(t, sd->time_squeeze - squeeze, c.squeezes);
		KTEST_EXPECT_EQ(t, poll_count, c.contexts);
		for (int i = 0; i < c.contexts && i < poll_count; i++)
			KTEST_EXPECT_EQ(t, poll_log[i], i);

		/* Next run: the late one first, then the rest in order. */
		int ids[MAX_CTX];
		int n = poll_list_ids(&f, ids, MAX_CTX);
		KTEST_EXPECT_EQ(t, n, c.contexts + 1);
		if (n == c.contexts + 1) {
			KTEST_EXPECT_EQ(t, ids[0], c.contexts);
			for (int i = 0; i < c.contexts; i++)
				KTEST_EXPECT_EQ(t, ids[i + 1], i);
		}
		KTEST_EXPECT(t, local_softirq_pending() & (1 << NET_RX_SOFTIRQ));

		net_rx_action();
		KTEST_EXPECT_EQ(t, poll_count, 2 * c.contexts + 1);
		KTEST_EXPECT_EQ(t, poll_list_ids(&f, ids, MAX_CTX), 0);
		local_bh_enable();

		for (int i = 0; i <= c.contexts; i++)
			KTEST_EXPECT(t, !napi_is_scheduled(&f.ctx[i].napi));
		f.fini(c.contexts + 1);
	}
}

/* A request that finds the context owned leaves MISSED: the owner's
 * completion then fails and schedules it again. A disable in progress
 * refuses every request and changes nothing. */
KTEST(napi, missed_request_polls_again)
{
	static struct fixture f;
	KTEST_ASSERT(t, f.init(1));
	struct napi_struct *n = &f.ctx[0].napi;

	local_bh_disable();
	KTEST_EXPECT(t, napi_schedule_prep(n));
	KTEST_EXPECT(t, !napi_schedule_prep(n));
	KTEST_EXPECT(t, test_bit(NAPI_STATE_MISSED, &n->state));
	KTEST_EXPECT(t, !napi_complete_done(n, 0));
	KTEST_EXPECT(t, napi_is_scheduled(n));
	KTEST_EXPECT(t, !test_bit(NAPI_STATE_MISSED, &n->state));
	int ids[MAX_CTX];
	KTEST_EXPECT_EQ(t, poll_list_ids(&f, ids, MAX_CTX), 1);
	/* The soft interrupt polls it once and it completes for good. */
	local_bh_enable();
	KTEST_EXPECT_EQ(t, poll_count, 1);
	KTEST_EXPECT(t, !napi_is_scheduled(n));

	set_bit(NAPI_STATE_DISABLE, &n->state);
	unsigned long before = READ_ONCE(n->state);
	KTEST_EXPECT(t, !napi_schedule_prep(n));
	KTEST_EXPECT_EQ(t, READ_ONCE(n->state), before);
	clear_bit(NAPI_STATE_DISABLE, &n->state);

	/* Completion is refused while busy polling or disabled. */
	KTEST_EXPECT(t, napi_schedule_prep(n));
	set_bit(NAPI_STATE_IN_BUSY_POLL, &n->state);
	KTEST_EXPECT(t, !napi_complete_done(n, 0));
	KTEST_EXPECT(t, napi_is_scheduled(n));
	clear_bit(NAPI_STATE_IN_BUSY_POLL, &n->state);
	KTEST_EXPECT(t, napi_complete_done(n, 0));
	f.fini(1);
}

/* With two deferrals and a flush timeout, a completion with work and the
 * next one without keep interrupts masked and arm the watchdog; the
 * second in a row without work lets them on and arms nothing. */
KTEST(napi, interrupt_deferral)
{
	static struct fixture f;
	KTEST_ASSERT(t, f.init(1));
	struct napi_struct *n = &f.ctx[0].napi;
	/* Long enough that the watchdog never fires during the checks. */
	f.dev->gro_flush_timeout = 100ULL * NSEC_PER_SEC;
	f.dev->napi_defer_hard_irqs = 2;

	struct step {
		int work;
		bool irqs_on;
		bool timer;
	} steps[] = {{5, false, true}, {0, false, true}, {0, true, false}};

	for (const auto &s : steps) {
		local_bh_disable();
		KTEST_EXPECT(t, napi_schedule_prep(n));
		KTEST_EXPECT_EQ(t, napi_complete_done(n, s.work), s.irqs_on);
		local_bh_enable();
		KTEST_EXPECT_EQ(t, hrtimer_active(&n->timer), s.timer);
		hrtimer_cancel(&n->timer);
	}
	KTEST_EXPECT_EQ(t, poll_count, 0);

	/* Without deferral or timeout every completion lets them on. */
	f.dev->gro_flush_timeout = 0;
	f.dev->napi_defer_hard_irqs = 0;
	KTEST_EXPECT(t, napi_schedule_prep(n));
	KTEST_EXPECT(t, napi_complete_done(n, 3));
	KTEST_EXPECT(t, !hrtimer_active(&n->timer));
	f.fini(1);
}

/* Past the largest id the next is 8193; an id in use is skipped; a
 * lookup from another namespace finds nothing. */
KTEST(napi, ids_skip_cpu_numbers_and_ids_in_use)
{
	static struct fixture f;
	KTEST_ASSERT(t, f.init(0));
	static struct test_ctx a, b;

	napi_set_gen_id_for_test(NAPI_MIN_VALID_ID);
	netif_napi_add_weight(f.dev, &a.napi, test_poll, 64);
	napi_set_gen_id_for_test(0xffffffffu);
	netif_napi_add_weight(f.dev, &b.napi, test_poll, 64);
	KTEST_EXPECT_EQ(t, a.napi.napi_id, 8193u);
	KTEST_EXPECT_EQ(t, b.napi.napi_id, 8194u);

	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	rcu_read_lock();
	KTEST_EXPECT(t, netdev_napi_by_id(&init_net, b.napi.napi_id) == &b.napi);
	KTEST_EXPECT(t, netdev_napi_by_id(net, b.napi.napi_id) == nullptr);
	KTEST_EXPECT(t, dev_get_by_napi_id(a.napi.napi_id) == f.dev);
	rcu_read_unlock();
	put_net(net);

	netif_napi_del(&a.napi);
	netif_napi_del(&b.napi);
	rcu_read_lock();
	KTEST_EXPECT(t, dev_get_by_napi_id(a.napi.napi_id) == nullptr);
	rcu_read_unlock();
	f.fini(0);
}

namespace {

/* The "threaded" attribute of network devices, as sysfs calls it; the
 * class is found through the loopback device (the case's is not
 * registered). */
ssize_t write_threaded(struct net_device *dev, const char *val)
{
	struct net_device *lo = init_net.loopback_dev;

	for (const struct attribute *const *a = lo->dev.class_->dev_groups[0]->attrs; *a; a++)
		if (!strcmp((*a)->name, "threaded")) {
			auto *da = container_of(*a, struct device_attribute, attr);
			return da->store(&dev->dev, da, val, strlen(val));
		}
	return -ENOENT;
}

} // namespace

/* Writing the attribute switches every context: 1 gives each a thread,
 * 0 takes threaded mode away, anything above 1 is refused. */
KTEST(napi, threaded_attribute)
{
	static struct fixture f;
	KTEST_ASSERT(t, f.init(2));
	/* A dummy device counts as dead to the attributes: let it pass as
	 * not yet registered while they are written. */
	u8 saved_state = f.dev->reg_state;
	f.dev->reg_state = NETREG_UNINITIALIZED;

	KTEST_EXPECT_EQ(t, write_threaded(f.dev, "2"), -EOPNOTSUPP);
	KTEST_EXPECT(t, !f.dev->threaded);
	KTEST_EXPECT_EQ(t, write_threaded(f.dev, "1"), 1);
	KTEST_EXPECT(t, f.dev->threaded);
	for (int i = 0; i < 2; i++) {
		KTEST_EXPECT(t, f.ctx[i].napi.thread != nullptr);
		KTEST_EXPECT(t, test_bit(NAPI_STATE_THREADED, &f.ctx[i].napi.state));
	}
	KTEST_EXPECT_EQ(t, write_threaded(f.dev, "0"), 1);
	KTEST_EXPECT(t, !f.dev->threaded);
	for (int i = 0; i < 2; i++)
		KTEST_EXPECT(t, !test_bit(NAPI_STATE_THREADED, &f.ctx[i].napi.state));
	f.dev->reg_state = saved_state;
	f.fini(2);
}

/* In threaded mode scheduling wakes the context's own thread, which
 * polls it until it completes; switching back leaves the thread idle. */
KTEST(napi, threaded_poll)
{
	static struct fixture f;
	KTEST_ASSERT(t, f.init(1));
	struct test_ctx *c = &f.ctx[0];

	KTEST_ASSERT_EQ(t, dev_set_threaded(f.dev, true), 0);
	KTEST_ASSERT(t, c->napi.thread != nullptr);
	KTEST_EXPECT(t, test_bit(NAPI_STATE_THREADED, &c->napi.state));
	c->full = 2;
	KTEST_EXPECT(t, napi_schedule(&c->napi));
	/* No soft interrupt involved: nothing joined a poll list. */
	KTEST_EXPECT(t, list_empty(&c->napi.poll_list));
	for (int waited = 0; napi_is_scheduled(&c->napi) && waited < 30000; waited += 10)
		msleep(10);
	KTEST_EXPECT(t, !napi_is_scheduled(&c->napi));
	/* Two full passes and the one that completed. */
	KTEST_EXPECT_EQ(t, poll_count, 3);

	KTEST_EXPECT_EQ(t, dev_set_threaded(f.dev, false), 0);
	KTEST_EXPECT(t, !test_bit(NAPI_STATE_THREADED, &c->napi.state));
	local_bh_disable();
	KTEST_EXPECT(t, napi_schedule(&c->napi));
	KTEST_EXPECT(t, !list_empty(&c->napi.poll_list));
	local_bh_enable();
	KTEST_EXPECT_EQ(t, poll_count, 4);
	f.fini(1);
}

/* A busy poller takes an idle context by id, polls it, and gives it
 * back with one more poll that completes it; a context someone owns is
 * not taken, only asked to keep interrupts masked. */
KTEST(napi, busy_poll_by_id)
{
	static struct fixture f;
	KTEST_ASSERT(t, f.init(1));
	struct napi_struct *n = &f.ctx[0].napi;

	napi_busy_loop(n->napi_id, nullptr, nullptr, false, 8);
	/* Completion is refused while busy polling: the last poll finishes. */
	KTEST_EXPECT_EQ(t, poll_count, 2);
	KTEST_EXPECT(t, !napi_is_scheduled(n));
	KTEST_EXPECT(t, !test_bit(NAPI_STATE_IN_BUSY_POLL, &n->state));

	KTEST_EXPECT(t, napi_schedule_prep(n));
	napi_busy_loop(n->napi_id, nullptr, nullptr, true, 8);
	KTEST_EXPECT_EQ(t, poll_count, 2);
	KTEST_EXPECT(t, test_bit(NAPI_STATE_PREFER_BUSY_POLL, &n->state));
	KTEST_EXPECT(t, napi_complete_done(n, 0));
	KTEST_EXPECT(t, !test_bit(NAPI_STATE_PREFER_BUSY_POLL, &n->state));

	/* An id nobody has: nothing happens. */
	napi_busy_loop(n->napi_id + 1000, nullptr, nullptr, false, 8);
	KTEST_EXPECT_EQ(t, poll_count, 2);
	f.fini(1);
}

namespace {

constexpr u16 TEST_TYPE = 0x88b9;
atomic_t delivered;
int delivered_on = -1;

int backlog_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig)
{
	WRITE_ONCE(delivered_on, smp_processor_id());
	atomic_inc(&delivered);
	consume_skb(skb);
	return 0;
}

struct sk_buff *backlog_packet(struct net_device *dev)
{
	struct sk_buff *skb = __alloc_skb(64, GFP_KERNEL, 0, NUMA_NO_NODE);
	if (!skb)
		return nullptr;
	memset(skb_put(skb, 20), 0, 20);
	skb->protocol = htons(TEST_TYPE);
	skb->dev = dev;
	return skb;
}

struct packet_type backlog_handler;

/* A device whose packets of the test type are counted where delivered. */
struct net_device *backlog_device()
{
	struct net_device *dev = alloc_netdev_dummy(0);

	if (!dev)
		return nullptr;
	backlog_handler = {};
	backlog_handler.type = htons(TEST_TYPE);
	backlog_handler.func = backlog_rcv;
	dev_add_pack(&backlog_handler);
	atomic_set(&delivered, 0);
	return dev;
}

void backlog_device_free(struct net_device *dev)
{
	dev_remove_pack(&backlog_handler);
	free_netdev(dev);
}

bool wait_delivered(int want)
{
	for (int waited = 0; waited < 30000; waited += 10) {
		if (atomic_read(&delivered) >= want)
			return true;
		msleep(10);
	}
	return false;
}

} // namespace

/* A packet queued on this processor's backlog from process context is
 * delivered before netif_rx returns; one queued on another processor's
 * is delivered there, kicked at the end of this processor's run (or by
 * waking that processor's backlog thread). */
KTEST(napi, backlog_delivers_here_and_there)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "one processor");
	struct net_device *dev = backlog_device();
	KTEST_ASSERT(t, dev != nullptr);

	struct sk_buff *skb = backlog_packet(dev);
	KTEST_ASSERT(t, skb != nullptr);
	if (!static_branch_unlikely(&use_backlog_threads_key)) {
		KTEST_EXPECT_EQ(t, netif_rx(skb), NET_RX_SUCCESS);
		KTEST_EXPECT_EQ(t, atomic_read(&delivered), 1);
	} else {
		KTEST_EXPECT_EQ(t, netif_rx(skb), NET_RX_SUCCESS);
		KTEST_EXPECT(t, wait_delivered(1));
	}

	skb = backlog_packet(dev);
	KTEST_ASSERT(t, skb != nullptr);
	unsigned int qtail;
	local_bh_disable();
	int there = (smp_processor_id() + 1) % num_online_cpus();
	while (!cpu_online(there))
		there = (there + 1) % nr_cpu_ids;
	KTEST_EXPECT_EQ(t, enqueue_to_backlog(skb, there, &qtail), NET_RX_SUCCESS);
	local_bh_enable();
	KTEST_EXPECT(t, wait_delivered(2));
	KTEST_EXPECT_EQ(t, READ_ONCE(delivered_on), there);

	backlog_device_free(dev);
}

/* Packets left on the backlog of a processor that goes offline are
 * queued again on a survivor and delivered there. */
KTEST(napi, dead_cpu_backlog_moves)
{
	/* The last processor; the boot one may not go. */
	unsigned int victim = cpumask_last(cpu_online_mask);

	if (victim == 0 || victim >= nr_cpu_ids)
		KTEST_SKIP(t, "needs a second online CPU");

	struct net_device *dev = backlog_device();
	KTEST_ASSERT(t, dev != nullptr);

	/* Stranded: queued without scheduling the victim's backlog, so only
	 * the move can deliver them. */
	struct softnet_data *sd = &per_cpu(softnet_data, victim);
	unsigned int head = sd->input_queue_head;
	for (int i = 0; i < 3; i++) {
		struct sk_buff *skb = backlog_packet(dev);
		KTEST_ASSERT(t, skb != nullptr);
		skb_queue_tail(&sd->input_pkt_queue, skb);
	}
	KTEST_ASSERT_EQ(t, remove_cpu(victim), 0);
	KTEST_EXPECT(t, wait_delivered(3));
	KTEST_EXPECT(t, READ_ONCE(delivered_on) != (int)victim);
	KTEST_EXPECT_EQ(t, sd->input_queue_head - head, 3u);
	KTEST_EXPECT_EQ(t, skb_queue_len(&sd->input_pkt_queue), 0u);
	KTEST_EXPECT_EQ(t, add_cpu(victim), 0);

	backlog_device_free(dev);
}

/* With "thread_backlog_napi" every online processor's backlog has its
 * own "backlog_napi/%u" thread, in threaded mode. */
KTEST(napi, backlog_threads)
{
	if (!static_branch_unlikely(&use_backlog_threads_key))
		KTEST_SKIP(t, "backlog threads are off");
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct task_struct *thread = per_cpu(backlog_napi, cpu);
		char want[TASK_COMM_LEN];

		KTEST_ASSERT(t, thread != nullptr);
		snprintf(want, sizeof(want), "backlog_napi/%u", cpu);
		KTEST_EXPECT_STREQ(t, thread->comm, want);
		KTEST_EXPECT(t, per_cpu(softnet_data, cpu).backlog.thread == thread);
		KTEST_EXPECT(t, test_bit(NAPI_STATE_THREADED, &per_cpu(softnet_data, cpu).backlog.state));
	}
}

} // namespace napi_ktest
