/* The I/O cost controller's arithmetic on the host: the cost model's
 * coefficients and bio prices against the device times they stand for,
 * the control files' input, hierarchical weights of random trees against
 * a model in real numbers, two saturating groups sharing a simulated
 * device by weight, donation of a group's unused share, the vrate's
 * steps and the issuer delay. The trees are built by hand: none of this
 * needs a disk. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <korvu/bio.h>
#include <korvu/cgroup.h>
#include <korvu/errno.h>
#include <korvu/string.h>

#include "../blk-iocost.h"

namespace {

constexpr double W = WEIGHT_ONE;

/* A device's controller and groups, with what the arithmetic reads. */
class Tree {
public:
	Tree()
	{
		spin_lock_init(&ioc.lock);
		INIT_LIST_HEAD(&ioc.active_iocgs);
		ioc.vtime_base_rate = VTIME_PER_USEC;
		atomic64_set(&ioc.vtime_rate, VTIME_PER_USEC);
		ioc.params.qos[QOS_RLAT] = ioc.params.qos[QOS_WLAT] = 25000;
		ioc_refresh_period_us(&ioc);
		ioc_refresh_margins(&ioc);
		root = add(nullptr, 100);
	}

	~Tree()
	{
		for (void *p : nodes)
			free(p);
	}

	struct ioc_gq *add(struct ioc_gq *parent, u32 weight)
	{
		int level = parent ? parent->level + 1 : 0;
		auto *g = static_cast<struct ioc_gq *>(calloc(1, sizeof(struct ioc_gq) + (level + 1) * sizeof(void *)));

		nodes.push_back(g);
		g->ioc = &ioc;
		g->level = level;
		g->weight = weight * WEIGHT_ONE;
		g->hweight_active = g->hweight_inuse = WEIGHT_ONE;
		INIT_LIST_HEAD(&g->active_list);
		INIT_LIST_HEAD(&g->walk_list);
		INIT_LIST_HEAD(&g->surplus_list);
		init_waitqueue_head(&g->waitq);
		for (int l = 0; l < level; l++)
			g->ancestors[l] = parent->ancestors[l];
		g->ancestors[level] = g;
		return g;
	}

	/* A leaf starts issuing, with inuse as given (0: its weight). */
	void activate(struct ioc_gq *g, u32 inuse = 0)
	{
		struct ioc_now now = {};

		spin_lock_irq(&ioc.lock);
		list_add(&g->active_list, &ioc.active_iocgs);
		propagate_weights(g, g->weight, inuse ? inuse : g->weight, false, &now);
		spin_unlock_irq(&ioc.lock);
	}

	void deactivate(struct ioc_gq *g)
	{
		struct ioc_now now = {};

		spin_lock_irq(&ioc.lock);
		propagate_weights(g, 0, 0, false, &now);
		list_del_init(&g->active_list);
		spin_unlock_irq(&ioc.lock);
	}

	u32 hwa(struct ioc_gq *g)
	{
		u32 a;
		current_hweight(g, &a, nullptr);
		return a;
	}

	u32 hwi(struct ioc_gq *g)
	{
		u32 i;
		current_hweight(g, nullptr, &i);
		return i;
	}

	struct ioc ioc = {};
	struct ioc_gq *root;
	std::vector<void *> nodes;
};

TEST(IocostModel, CoefficientsAreTheTimesTheyStandFor)
{
	struct Case {
		u64 bps, seqiops, randiops;
	};
	/* The built-in sets, and a few devices around their corners. */
	const Case cases[] = {
		{174019176, 41708, 370},	  {245855193, 61575, 6946},     {488636629, 8932, 8518},
		{3102524156LLU, 724816, 778122},  {1742780862, 425702, 443193}, {4096, 1, 1},
		{1 << 20, 1000000, 100},	  {0, 500, 0},			{100000000, 0, 25000},
	};
	for (const Case &c : cases) {
		u64 page, seqio, randio;

		calc_lcoefs(c.bps, c.seqiops, c.randiops, &page, &seqio, &randio);
		/* A page's time at bps, an I/O's time less its page's. */
		double page_s = c.bps ? 4096.0 / (double)c.bps : 0;
		auto io = [&](u64 iops) { return iops ? fmax(0.0, 1.0 / (double)iops - page_s) : 0.0; };
		const double vps = (double)VTIME_PER_SEC;
		/* bps is taken in whole pages: off by up to a page a second. */
		const double slack = 1e-6 + (c.bps ? 4096.0 / (double)c.bps : 0);
		EXPECT_NEAR((double)page, page_s * vps, 1 + page_s * vps * slack) << c.bps;
		EXPECT_NEAR((double)seqio, io(c.seqiops) * vps, 2 + page_s * vps * slack) << c.seqiops;
		EXPECT_NEAR((double)randio, io(c.randiops) * vps, 2 + page_s * vps * slack) << c.randiops;
	}
	/* A faster random I/O than its page costs nothing of its own. */
	u64 page, seqio, randio;
	calc_lcoefs(3102524156LLU, 724816, 778122, &page, &seqio, &randio);
	EXPECT_EQ(randio, 0u);
	EXPECT_GT(seqio, 0u);
	calc_lcoefs(1742780862, 425702, 443193, &page, &seqio, &randio);
	EXPECT_EQ(seqio, 0u);
	EXPECT_EQ(randio, 0u);
	/* bps + 4095 wraps: a page costs 1. */
	calc_lcoefs(U64_MAX - 100, 0, 0, &page, &seqio, &randio);
	EXPECT_EQ(page, 1u);
}

TEST(IocostModel, BiosCostTheirPagesAndOneSeekOrStep)
{
	Tree t;
	struct ioc_gq *g = t.add(t.root, 100);
	u64 *c = t.ioc.params.lcoefs;

	c[LCOEF_RPAGE] = 1000;
	c[LCOEF_RSEQIO] = 20000;
	c[LCOEF_RRANDIO] = 300000;
	c[LCOEF_WPAGE] = 2000;
	c[LCOEF_WSEQIO] = 40000;
	c[LCOEF_WRANDIO] = 600000;
	struct Case {
		blk_opf_t opf;
		unsigned int bytes;
		sector_t at, cursor;
		bool merge;
		u64 cost;
	};
	const Case cases[] = {
		{REQ_OP_READ, 512, 8, 0, false, 20000 + 1000},
		{REQ_OP_READ, 4096, 8, 0, false, 20000 + 1000},
		{REQ_OP_READ, 1 << 20, 8, 8, false, 20000 + 256 * 1000},
		{REQ_OP_READ, 6144, 8, 0, false, 20000 + 1000},
		{REQ_OP_WRITE, 8192, 100, 100 + 32775, false, 40000 + 2 * 2000},
		{REQ_OP_WRITE, 8192, 100, 100 + 32776, false, 600000 + 2 * 2000},
		{REQ_OP_WRITE, 8192, 100 + 32776, 100, false, 600000 + 2 * 2000},
		{REQ_OP_READ, 4096, 1 << 30, 8, false, 300000 + 1000},
		/* A merge pays its pages only, wherever it is. */
		{REQ_OP_READ, 4096, 1 << 30, 8, true, 1000},
		{REQ_OP_WRITE, 16384, 8, 8, true, 4 * 2000},
		/* Nothing else costs anything. */
		{REQ_OP_DISCARD, 4096, 8, 0, false, 0},
		{REQ_OP_FLUSH, 4096, 8, 0, false, 0},
		{REQ_OP_WRITE_ZEROES, 4096, 8, 0, false, 0},
		{REQ_OP_READ, 0, 8, 0, false, 0},
	};
	for (const Case &k : cases) {
		struct bio bio;

		bio_init(&bio, nullptr, nullptr, 0, k.opf);
		bio.bi_iter.bi_size = k.bytes;
		bio.bi_iter.bi_sector = k.at;
		g->cursor = k.cursor;
		EXPECT_EQ(calc_vtime_cost(&bio, g, k.merge), k.cost) << k.opf << " " << k.bytes << " at " << k.at;
	}
}

TEST(IocostFiles, QosInputSetsTargetsBoundsAndThePeriod)
{
	struct Case {
		const char *body;
		int ret;
		u32 period_us; /* 0: not checked */
		u32 min, max;  /* 0: not checked */
	};
	const Case cases[] = {
		{"rlat=5000 wlat=10000 wpct=50", 0, 100000, 0, 0},
		{"rlat=5000 wlat=10000 wpct=90", 0, 20000, 0, 0},
		{"rlat=5000 wlat=10000 wpct=100", 0, 20000, 0, 0},
		{"rlat=100 wlat=100", 0, 1000, 0, 0},
		{"rlat=9000000 wlat=1", 0, 1000000, 0, 0},
		/* The read pair at 95 %: a multiplier of 2 over 30 ms. */
		{"\trlat=30000\n\nrpct=95.00  ", 0, 60000, 0, 0},
		{"min=0", 0, 0, 10000, 0},
		{"max=20000", 0, 0, 0, 100000000},
		/* Bounds under 1 % are 1 %: equal, so accepted. */
		{"min=0.5 max=0.4", 0, 0, 10000, 10000},
		{"min=5 max=4", -EINVAL, 0, 0, 0},
		{"min=50.5 max=150", 0, 0, 505000, 1500000},
		{"rpct=100.01", -EINVAL, 0, 0, 0},
		{"rpct=-1", -EINVAL, 0, 0, 0},
		{"min=200 max=150", -EINVAL, 0, 0, 0},
		{"min=-1", -EINVAL, 0, 0, 0},
		{"min=.5", -EINVAL, 0, 0, 0},
		{"ctrl=manual", -EINVAL, 0, 0, 0},
		{"rlat=x", -EINVAL, 0, 0, 0},
		{"speed=1", -EINVAL, 0, 0, 0},
	};
	for (const Case &c : cases) {
		struct ioc ioc = {};
		char body[128];
		bool enable = false, user = false;

		/* The built-in values of a default SSD to start from. */
		u32 start[NR_QOS_PARAMS] = {0, 25000, 0, 25000, 10000, 100000000};
		memcpy(ioc.params.qos, start, sizeof(start));
		strscpy(body, c.body, sizeof(body));
		EXPECT_EQ(ioc_qos_parse(body, ioc.params.qos, &enable, &user), c.ret) << c.body;
		if (c.ret)
			continue;
		EXPECT_TRUE(user) << c.body;
		ioc_refresh_period_us(&ioc);
		if (c.period_us)
			EXPECT_EQ(ioc.period_us, c.period_us) << c.body;
		EXPECT_EQ(ioc.timer_slack_ns, ioc.period_us * 10) << c.body;
		if (c.min)
			EXPECT_EQ(ioc.params.qos[QOS_MIN], c.min) << c.body;
		if (c.max)
			EXPECT_EQ(ioc.params.qos[QOS_MAX], c.max) << c.body;
	}
	/* Tokens apply in order. */
	u32 qos[NR_QOS_PARAMS] = {};
	bool enable = false, user = true;
	char body[64] = "enable=1 ctrl=auto rpct=95";
	EXPECT_EQ(ioc_qos_parse(body, qos, &enable, &user), 0);
	EXPECT_TRUE(enable);
	/* ctrl=auto came first; the percentile after it makes it the user's. */
	EXPECT_TRUE(user);
	EXPECT_EQ(qos[QOS_RPPM], 950000u);
	char off[64] = "enable=0 ctrl=auto";
	EXPECT_EQ(ioc_qos_parse(off, qos, &enable, &user), 0);
	EXPECT_FALSE(enable);
	EXPECT_FALSE(user);
}

TEST(IocostFiles, CostModelInputTakesSixRatesAndTheLinearModelOnly)
{
	struct Case {
		const char *body;
		int ret;
		bool user;
	};
	const Case cases[] = {
		{"rbps=8388608 rseqiops=100000", 0, true},
		{"ctrl=user model=linear", 0, true},
		{"ctrl=auto", 0, false},
		{"wbps=18446744073709551615", 0, true},
		{"model=quadratic", -EINVAL, false},
		{"rbps=fast", -EINVAL, false},
		{"rbps=-1", -EINVAL, false},
		{"riops=5", -EINVAL, false},
		{"ctrl=", -EINVAL, false},
	};
	for (const Case &c : cases) {
		u64 u[NR_I_LCOEFS] = {1, 2, 3, 4, 5, 6};
		char body[128];
		bool user = false;

		strscpy(body, c.body, sizeof(body));
		EXPECT_EQ(ioc_cost_model_parse(body, u, &user), c.ret) << c.body;
		if (!c.ret)
			EXPECT_EQ(user, c.user) << c.body;
	}
	u64 u[NR_I_LCOEFS] = {};
	bool user = false;
	char body[128] = "rbps=8388608 rseqiops=100000 rrandiops=7 wbps=9 wseqiops=10 wrandiops=11";
	ASSERT_EQ(ioc_cost_model_parse(body, u, &user), 0);
	const u64 want[NR_I_LCOEFS] = {8388608, 100000, 7, 9, 10, 11};
	for (int i = 0; i < NR_I_LCOEFS; i++)
		EXPECT_EQ(u[i], want[i]) << i;
}

TEST(IocostFiles, DecimalFractionsScaleAndRound)
{
	struct Case {
		const char *text;
		int ret;
		s64 v;
	};
	const Case cases[] = {
		{"1.5", 0, 150},   {"1.555", 0, 156}, {"1.554", 0, 155}, {"1", 0, 100},	  {"1.", 0, 100},
		{"-1.5", 0, -50},  {"100.01", 0, 10001}, {"0.05", 0, 5}, {"7 rest", 0, 700}, {".5", -EINVAL, 0},
		{"1.-5", -EINVAL, 0}, {"", -EINVAL, 0},  {"x", -EINVAL, 0},
	};
	for (const Case &c : cases) {
		s64 v = -12345;

		EXPECT_EQ(cgroup_parse_float(c.text, 2, &v), c.ret) << c.text;
		if (!c.ret)
			EXPECT_EQ(v, c.v) << c.text;
	}
}

TEST(IocostWeights, SiblingsShareTheirParentsShareByWeight)
{
	Tree t;
	struct ioc_gq *p = t.add(t.root, 100);
	struct ioc_gq *a = t.add(p, 100);
	struct ioc_gq *b = t.add(p, 300);

	t.activate(a);
	t.activate(b);
	EXPECT_EQ(t.hwa(a), 16384u);
	EXPECT_EQ(t.hwa(b), 49152u);
	EXPECT_EQ(t.hwi(b), 49152u);
	/* The parent is an inner group: its inuse follows its children's. */
	EXPECT_EQ(p->active, 100u * WEIGHT_ONE);
	EXPECT_EQ(p->inuse, 100u * WEIGHT_ONE);

	/* a keeps a tenth of its weight: b's inuse share grows. */
	struct ioc_now now = {};
	spin_lock_irq(&t.ioc.lock);
	propagate_weights(a, a->active, a->active / 10, false, &now);
	spin_unlock_irq(&t.ioc.lock);
	EXPECT_EQ(t.hwa(b), 49152u);
	EXPECT_EQ(t.hwi(b), (u32)(65536ull * 300 / 310));

	/* A deactivated leaf keeps inuse 1, counted in its parent's sum. */
	t.deactivate(a);
	EXPECT_EQ(a->active, 0u);
	EXPECT_EQ(a->inuse, 1u);
	EXPECT_EQ(p->child_active_sum, 300u * WEIGHT_ONE);
	EXPECT_EQ(p->child_inuse_sum, 300u * WEIGHT_ONE + 1);
	EXPECT_EQ(t.hwa(b), 65536u);

	/* A child above its parent's sum, mid-deactivation, is the whole. */
	b->active = 400 * WEIGHT_ONE;
	atomic_inc(&t.ioc.hweight_gen);
	EXPECT_EQ(t.hwa(b), 65536u);
}

/* The share of an active leaf in real numbers: at each level its
 * ancestor's weight over the weights of the active siblings. */
double model_hwa(const std::vector<int> &parent, const std::vector<u32> &weight, const std::vector<bool> &live, int n)
{
	double share = 1;

	for (int g = n; parent[g] >= 0; g = parent[g]) {
		double sum = 0;

		for (size_t s = 0; s < parent.size(); s++)
			if (parent[s] == parent[g] && live[s])
				sum += weight[s];
		share *= weight[g] / sum;
	}
	return share;
}

TEST(IocostWeights, RandomTreesMatchTheModel)
{
	std::mt19937 rng(1234);

	for (int round = 0; round < 200; round++) {
		Tree t;
		std::vector<struct ioc_gq *> g = {t.root};
		std::vector<int> parent = {-1};
		std::vector<u32> weight = {100};
		int n = 2 + (int)(rng() % 14);

		for (int i = 1; i < n; i++) {
			/* Depth at most 4 below the root. */
			int p;
			do
				p = (int)(rng() % g.size());
			while (g[p]->level >= 4);
			u32 w = 1 + (u32)(rng() % 10000);
			g.push_back(t.add(g[p], w));
			parent.push_back(p);
			weight.push_back(w);
		}
		std::vector<bool> leaf(n, true);
		for (int i = 1; i < n; i++)
			leaf[parent[i]] = false;
		std::vector<bool> active(n, false);
		for (int step = 0; step < 3 * n; step++) {
			int i = 1 + (int)(rng() % (n - 1));
			if (!leaf[i])
				continue;
			if (active[i])
				t.deactivate(g[i]);
			else
				t.activate(g[i]);
			active[i] = !active[i];

			/* Live: active leaves and every ancestor of one. */
			std::vector<bool> live(n, false);
			for (int k = 0; k < n; k++)
				for (int a = k; active[k] && a >= 0; a = parent[a])
					live[a] = true;
			u64 total = 0;
			for (int k = 0; k < n; k++) {
				if (!active[k])
					continue;
				double want = model_hwa(parent, weight, live, k) * W;
				u32 got = t.hwa(g[k]);
				/* Each level rounds down by less than one. */
				EXPECT_LE(got, want + 1e-6) << "round " << round << " group " << k;
				EXPECT_GE(got, fmax(1.0, want - (g[k]->level + 1))) << "round " << round << " group " << k;
				/* Inuse equals active, but a leaf gone idle leaves 1
				 * in its parent's inuse sum. */
				EXPECT_LE(t.hwi(g[k]), got);
				EXPECT_LE(got - t.hwi(g[k]), (u32)g[k]->level + 1) << "round " << round << " group " << k;
				total += got;
			}
			EXPECT_LE(total, (u64)WEIGHT_ONE);
		}
	}
}

/* Two saturating groups on a simulated device: each issues a 64 KiB bio
 * whenever its vtime is behind the device's, charged at its hwi. */
void share_device(u32 w1, u32 w2, double *ratio, double *used)
{
	Tree t;
	struct ioc_gq *g[2] = {t.add(t.root, w1), t.add(t.root, w2)};
	const u64 abs_cost = 16 * 1000000; /* one 64 KiB bio */
	u64 done[2] = {};
	u64 vnow = 0;

	for (struct ioc_gq *x : g) {
		t.activate(x);
		atomic64_set(&x->vtime, 0);
	}
	/* One simulated second, a microsecond at a time. */
	for (int us = 0; us < 1000000; us++) {
		vnow += VTIME_PER_USEC;
		for (int i = 0; i < 2; i++) {
			u64 cost = abs_cost_to_cost(abs_cost, t.hwi(g[i]));

			while (time_before_eq64((u64)atomic64_read(&g[i]->vtime) + cost, vnow)) {
				atomic64_add((s64)cost, &g[i]->vtime);
				done[i] += abs_cost;
			}
		}
	}
	*ratio = (double)done[0] / (double)done[1];
	*used = (double)(done[0] + done[1]) / (double)vnow;
}

TEST(IocostWeights, SaturatingGroupsSplitTheDeviceByWeight)
{
	struct Case {
		u32 w1, w2;
	};
	const Case cases[] = {{100, 300}, {100, 400}, {100, 100}, {1, 10000}, {250, 750}, {10000, 50}};
	for (const Case &c : cases) {
		double ratio, used;

		share_device(c.w1, c.w2, &ratio, &used);
		double want = (double)c.w1 / c.w2;
		EXPECT_NEAR(ratio, want, want * 0.02 + 2e-4) << c.w1 << ":" << c.w2;
		/* Together they use the whole device, less a bio each. */
		EXPECT_GT(used, 0.99) << c.w1 << ":" << c.w2;
		EXPECT_LE(used, 1.0) << c.w1 << ":" << c.w2;
	}
}

TEST(IocostDonation, ADonorKeepsWhatItUsesAndTheRestGoesToItsSibling)
{
	Tree t;
	struct ioc_gq *a = t.add(t.root, 100);
	struct ioc_gq *b = t.add(t.root, 100);
	struct ioc_now now = {};

	t.activate(a);
	t.activate(b);
	/* Half a period gone; a used a tenth of the device and has all of
	 * its budget, b used its half and has none. */
	u64 vperiod = (u64)t.ioc.period_us * VTIME_PER_USEC;
	t.ioc.period_at_vtime = 1000 * vperiod;
	now.vnow = t.ioc.period_at_vtime + vperiod / 2;
	atomic64_set(&a->vtime, (s64)(now.vnow - vperiod / 2));
	atomic64_set(&b->vtime, (s64)now.vnow);

	spin_lock_irq(&t.ioc.lock);
	u32 hwm = current_hweight_max(a);
	EXPECT_EQ(hwm, 32768u);
	u32 usage = WEIGHT_ONE / 10;
	u32 after = hweight_after_donation(a, 32768, hwm, usage, &now);
	/* Budget above the target margin was dropped... */
	EXPECT_EQ((u64)atomic64_read(&a->vtime), now.vnow - (u64)t.ioc.margins.target);
	/* ...and the rest keeps a's usage for a period with the target
	 * margin left: usage / (1 - 1/2 + 1). */
	EXPECT_NEAR(after, W * 0.1 / 1.5, 2);

	a->hweight_donating = 32768;
	a->hweight_after_donation = after;
	LIST_HEAD(surpluses);
	list_add(&a->surplus_list, &surpluses);
	transfer_surpluses(&surpluses, &now);
	commit_weights(&t.ioc);
	list_del_init(&a->surplus_list);
	spin_unlock_irq(&t.ioc.lock);

	EXPECT_TRUE(list_empty(&t.root->walk_list));
	EXPECT_NEAR(t.hwi(a), after, 4);
	EXPECT_NEAR(t.hwi(b), W - after, 4);
	EXPECT_LE(t.hwi(a) + t.hwi(b), (u32)WEIGHT_ONE);
	/* Active weights are not touched by a donation. */
	EXPECT_EQ(t.hwa(a), 32768u);
	EXPECT_EQ(t.hwa(b), 32768u);
}

TEST(IocostDonation, NoDonationWithWaitersDebtOrLittleBudget)
{
	Tree t;
	struct ioc_gq *a = t.add(t.root, 100);
	struct ioc_now now = {};

	t.activate(a);
	u64 vperiod = (u64)t.ioc.period_us * VTIME_PER_USEC;
	t.ioc.period_at_vtime = 1000 * vperiod;
	now.vnow = t.ioc.period_at_vtime + vperiod;

	spin_lock_irq(&t.ioc.lock);
	/* Less than a tenth of a period of budget. */
	atomic64_set(&a->vtime, (s64)(now.vnow - vperiod / 20));
	EXPECT_EQ(hweight_after_donation(a, WEIGHT_ONE, 5000, 100, &now), 5000u);
	/* In debt it gives everything. */
	a->abs_vdebt = 1;
	EXPECT_EQ(hweight_after_donation(a, WEIGHT_ONE, 5000, 100, &now), 1u);
	a->abs_vdebt = 0;
	/* Plenty of budget but someone waits. */
	atomic64_set(&a->vtime, (s64)(now.vnow - vperiod / 2));
	struct wait_queue_entry w;
	init_waitqueue_func_entry(&w, nullptr);
	list_add(&w.entry, &a->waitq.head);
	EXPECT_EQ(hweight_after_donation(a, WEIGHT_ONE, 5000, 100, &now), 5000u);
	list_del(&w.entry);
	spin_unlock_irq(&t.ioc.lock);
}

TEST(IocostVrate, BusyLevelsStepTheVrateWithinItsBounds)
{
	struct ioc ioc = {};
	const u64 base = 1000000;

	ioc.vrate_min = base / 100;
	ioc.vrate_max = base * 100;
	struct Case {
		int busy;
		u64 want;
	};
	const Case cases[] = {
		{1, base},		{3, base},		{4, base * 99 / 100}, {19, base * 99 / 100},
		{20, base * 98 / 100}, {43, base * 96 / 100}, {44, base * 92 / 100}, {52, base * 84 / 100},
		{1000, base * 84 / 100}, {-3, base},		{-4, base * 101 / 100}, {-52, base * 116 / 100},
		{-1000, base * 116 / 100},
	};
	for (const Case &c : cases) {
		ioc.vtime_base_rate = base;
		EXPECT_EQ(ioc_next_base_vrate(&ioc, c.busy), c.want) << c.busy;
	}
	/* A raised lower bound is approached by 4 % a period. */
	ioc.vtime_base_rate = base;
	ioc.vrate_min = base * 2;
	EXPECT_EQ(ioc_next_base_vrate(&ioc, 0), base * 104 / 100);
	ioc.vtime_base_rate = base * 199 / 100;
	EXPECT_EQ(ioc_next_base_vrate(&ioc, 0), base * 2);
	/* A lowered upper bound likewise. */
	ioc.vrate_min = base / 100;
	ioc.vrate_max = base / 2;
	ioc.vtime_base_rate = base;
	EXPECT_EQ(ioc_next_base_vrate(&ioc, -52), base * 96 / 100);
	/* Inside the bounds the result is clamped to them. */
	ioc.vrate_max = base * 101 / 100;
	ioc.vtime_base_rate = base;
	EXPECT_EQ(ioc_next_base_vrate(&ioc, -52), base * 101 / 100);
}

TEST(IocostDelay, OverspendGivesADelayBetweenItsBounds)
{
	struct Case {
		s64 pct;
		u64 us;
	};
	const Case cases[] = {
		{-100, 0}, {0, 0}, {500, 0}, {501, 250 + 249750 * 1 / 24500}, {600, 1269}, {12750, 125125},
		{24999, 250 + 249750ull * 24499 / 24500}, {25000, 250000}, {1000000, 250000},
	};
	for (const Case &c : cases)
		EXPECT_EQ(iocg_delay_for_overspend(c.pct), c.us) << c.pct;
}

} // namespace
