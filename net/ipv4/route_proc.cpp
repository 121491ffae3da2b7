/* The route cache's /proc files: rt_cache (a header only, the cache
 * keeps no list to show), stat/rt_cache (per-CPU lookup counters) and
 * rt_acct (per-class traffic of routes with realms). */
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/net_namespace.h>
#include <korvu/percpu.h>
#include <korvu/percpu_counter.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/route.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>

// Gives each namespace three proc files: two walk a sequence through seq_file iterators and one is
// written whole by a single show function. A walk hands its show function either SEQ_START_TOKEN,
// for the header, or, in the statistics file, a pointer to one CPU's counters. The counters are
// kernel-wide, so the files show the same numbers in each namespace. ip_rt_acct_init must run
// before rt_acct is read, because its show function uses this per-CPU array without a null check.
struct ip_rt_acct __percpu *ip_rt_acct;

namespace {

void *rt_cache_seq_start(struct seq_file *seq, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }

void *rt_cache_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	// The position must leave 0 here: the next start then returns null and the read ends instead
	// of repeating the header.
	++*pos;
	return nullptr;
}

void rt_cache_seq_stop(struct seq_file *seq, void *v) {}

int rt_cache_seq_show(struct seq_file *seq, void *v)
{
	// The 101 characters of the header are padded to 127, so with the newline the line is 128
	// bytes long.
	if (v == SEQ_START_TOKEN)
		seq_printf(seq, "%-127s\n",
			   "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\tHHUptod\tSpecDst");
	return 0;
}

const struct seq_operations rt_cache_seq_ops = {
	.start = rt_cache_seq_start,
	.stop = rt_cache_seq_stop,
	.next = rt_cache_seq_next,
	.show = rt_cache_seq_show,
};

/* Position 0 is the header; position p > 0 the (p-1)th possible CPU
 * onward. */
void *rt_cpu_seq_from(loff_t *pos)
{
	// Position 0 would wrap cpu to the largest unsigned value, so start deals with it first. If
	// CPU 1 is not possible but CPU 2 is, position 2 tries cpu 1, skips it, sets *pos to 3 and
	// returns CPU 2's counters.
	for (unsigned int cpu = (unsigned int)*pos - 1; cpu < nr_cpu_ids; ++cpu) {
		if (!cpu_possible(cpu))
			continue;
		*pos = cpu + 1;
		return per_cpu_ptr(&rt_cache_stat, cpu);
	}
	(*pos)++;
	return nullptr;
}

void *rt_cpu_seq_start(struct seq_file *seq, loff_t *pos)
{
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return rt_cpu_seq_from(pos);
}

void *rt_cpu_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	// After CPU c the position is c + 1; the increment makes it c + 2, from which the search
	// resumes at CPU c + 1.
	++*pos;
	return rt_cpu_seq_from(pos);
}

void rt_cpu_seq_stop(struct seq_file *seq, void *v) {}

int rt_cpu_seq_show(struct seq_file *seq, void *v)
{
	const auto *st = (const struct rt_cache_stat *)v;
	s64 entries;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "entries  in_hit   in_slow_tot in_slow_mc in_no_route in_brd   in_martian_dst "
			      "in_martian_src out_hit  out_slow_tot out_slow_mc gc_total gc_ignored gc_goal_miss "
			      "gc_dst_overflow in_hlist_search out_hlist_search\n");
		return 0;
	}
	// One sum over the CPUs for the whole cache, so the first column is not per CPU like the
	// others.
	entries = percpu_counter_sum_positive(&ipv4_dst_ops.pcpuc_entries);
	// The values must stay in the header's column order; a literal 0 holds the place of a column
	// that has no counter.
	seq_printf(seq,
		   "%08x %08x %08x    %08x   %08x    %08x %08x       %08x       %08x %08x     %08x    %08x %08x   "
		   "%08x     %08x        %08x        %08x\n",
		   (unsigned int)entries, 0U, st->in_slow_tot, st->in_slow_mc, st->in_no_route, st->in_brd,
		   st->in_martian_dst, st->in_martian_src, 0U, st->out_slow_tot, st->out_slow_mc, 0U, 0U, 0U, 0U,
		   0U, 0U);
	return 0;
}

const struct seq_operations rt_cpu_seq_ops = {
	.start = rt_cpu_seq_start,
	.stop = rt_cpu_seq_stop,
	.next = rt_cpu_seq_next,
	.show = rt_cpu_seq_show,
};

int rt_acct_proc_show(struct seq_file *m, void *v)
{
	// Must start zeroed, as the loop below only adds to it.
	auto *dst = (struct ip_rt_acct *)kcalloc(256, sizeof(struct ip_rt_acct), GFP_KERNEL);
	unsigned int cpu;

	if (!dst)
		return -ENOMEM;
	for_each_possible_cpu(cpu) {
		const struct ip_rt_acct *src = per_cpu_ptr(ip_rt_acct, cpu);

		for (int j = 0; j < 256; j++) {
			dst[j].o_bytes += src[j].o_bytes;
			dst[j].o_packets += src[j].o_packets;
			dst[j].i_bytes += src[j].i_bytes;
			dst[j].i_packets += src[j].i_packets;
		}
	}
	// The reader gets the 256 summed records as raw binary in the struct's own layout, not as
	// text.
	seq_write(m, dst, 256 * sizeof(*dst));
	kfree(dst);
	return 0;
}

int ip_rt_do_proc_init(struct net *net)
{
	if (!proc_create_seq("rt_cache", 0444, net->proc_net, &rt_cache_seq_ops))
		goto err1;
	if (!proc_create_seq("rt_cache", 0444, net->proc_net_stat, &rt_cpu_seq_ops))
		goto err2;
	if (!proc_create_single("rt_acct", 0444, net->proc_net, rt_acct_proc_show))
		goto err3;
	return 0;

// The labels undo in reverse order only what was created before the failure.
err3:
	remove_proc_entry("rt_cache", net->proc_net_stat);
err2:
	remove_proc_entry("rt_cache", net->proc_net);
err1:
	return -ENOMEM;
}

void ip_rt_do_proc_exit(struct net *net)
{
	remove_proc_entry("rt_cache", net->proc_net_stat);
	remove_proc_entry("rt_cache", net->proc_net);
	remove_proc_entry("rt_acct", net->proc_net);
}

struct pernet_operations ip_rt_proc_ops = {
	.init = ip_rt_do_proc_init,
	.exit = ip_rt_do_proc_exit,
};

} // namespace

void ip_rt_acct_init(void)
{
	// Per-CPU memory comes zeroed, so accounting starts from 0; the panic on failure spares users
	// of the pointer a null check.
	ip_rt_acct = (struct ip_rt_acct __percpu *)__alloc_percpu(256 * sizeof(struct ip_rt_acct),
								  alignof(struct ip_rt_acct));
	if (!ip_rt_acct)
		panic("IP: failed to allocate ip_rt_acct\n");
}

int ip_rt_proc_init(void) { return register_pernet_subsys(&ip_rt_proc_ops); }
