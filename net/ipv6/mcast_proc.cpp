/* /proc/net/igmp6 and /proc/net/mcfilter6: the namespace's IPv6 groups
 * and their sources, walked under RCU from start to stop. A position is
 * the n-th group (or source) of the walk, so a read resumed after a change
 * may skip or repeat one line, never crash. */
#include <korvu/addrconf.h>
#include <korvu/icmpv6.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/proc_fs.h>
#include <korvu/rcupdate.h>
#include <korvu/seq_file.h>
#include <uapi/korvu/in.h>

namespace {

// A null dev stands for the position before the first device. The list is circular, so callers
// recognise its end by getting the address of dev_base_head back.
struct list_head *next_dev_link(struct net *net, struct net_device *dev)
{
	struct list_head *link = dev ? &dev->dev_list : &net->dev_base_head;
	return READ_ONCE(link->next);
}

/* The first group at or after im on the state's device, moving on to the
 * following devices that have IPv6 records. */
struct ifmcaddr6 *mc_settle(struct igmp6_mc_iter_state *state, struct net *net, struct ifmcaddr6 *im)
{
	// A group passed in is returned untouched. A null one means the current device is exhausted,
	// so the walk steps on past devices with no IPv6 record or no groups. At the end the state is
	// cleared, and null ends the sequence.
	while (!im) {
		struct net_device *dev = state->dev;
		struct list_head *next = next_dev_link(net, dev);
		if (next == &net->dev_base_head) {
			state->dev = nullptr;
			state->idev = nullptr;
			return nullptr;
		}
		state->dev = list_entry(next, struct net_device, dev_list);
		state->idev = __in6_dev_get(state->dev);
		if (state->idev)
			im = rcu_dereference(state->idev->mc_list);
	}
	return im;
}

// Takes the RCU read lock that igmp6_mc_seq_stop releases, so the pointers kept in the state stay
// valid between the calls. The walk is replayed from the first device each time: position 2 steps
// twice and lands on the third group.
void *igmp6_mc_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *state = (struct igmp6_mc_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);

	rcu_read_lock();
	state->dev = nullptr;
	state->idev = nullptr;
	struct ifmcaddr6 *im = mc_settle(state, net, nullptr);
	for (loff_t n = *pos; im && n > 0; n--)
		im = mc_settle(state, net, rcu_dereference(im->next));
	return im;
}

void *igmp6_mc_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *state = (struct igmp6_mc_iter_state *)seq->private_;

	// The position moves on even when the walk ends, as seq_file expects of a next method.
	++*pos;
	return mc_settle(state, seq_file_net(seq), rcu_dereference(((struct ifmcaddr6 *)v)->next));
}

void igmp6_mc_seq_stop(struct seq_file *seq, void *)
{
	auto *state = (struct igmp6_mc_iter_state *)seq->private_;

	state->idev = nullptr;
	state->dev = nullptr;
	rcu_read_unlock();
}

int igmp6_mc_seq_show(struct seq_file *seq, void *v)
{
	auto *state = (struct igmp6_mc_iter_state *)seq->private_;
	auto *im = (struct ifmcaddr6 *)v;
	long left = 0;

	if (im->mca_flags & MCAF_TIMER_RUNNING) {
		// The signed difference stays right when jiffies wraps: an expiry of 5 seen 5 ticks before
		// the wrap gives 10. A timer already past its expiry shows 0.
		const long delta = (long)(im->mca_work.timer.expires - jiffies);
		left = delta > 0 ? (long)jiffies_to_clock_t((unsigned long)delta) : 0;
	}
	seq_printf(seq, "%-4d %-15s %pi6 %5d %08X %ld\n", state->dev->ifindex, state->dev->name, &im->mca_addr,
		   im->mca_users, im->mca_flags, left);
	return 0;
}

/* The first source at or after psf: on im's list, then on the following
 * groups and devices. */
struct ip6_sf_list *mcf_settle(struct igmp6_mcf_iter_state *state, struct net *net, struct ip6_sf_list *psf)
{
	// Works in two levels: the inner loop finds the next group, crossing devices as needed, and
	// the outer one repeats while that group has no sources. With state->im null, the search
	// begins at the device after state->dev, which is the first device when that is null too.
	while (!psf) {
		struct ifmcaddr6 *im = state->im ? rcu_dereference(state->im->next) : nullptr;
		while (!im) {
			struct net_device *dev = state->dev;
			struct list_head *next = next_dev_link(net, dev);
			if (next == &net->dev_base_head) {
				state->dev = nullptr;
				state->idev = nullptr;
				state->im = nullptr;
				return nullptr;
			}
			state->dev = list_entry(next, struct net_device, dev_list);
			state->idev = __in6_dev_get(state->dev);
			if (state->idev)
				im = rcu_dereference(state->idev->mc_list);
		}
		// Kept because a source record has no link back to its group, whose address the show
		// method prints.
		state->im = im;
		psf = rcu_dereference(im->mca_sources);
	}
	return psf;
}

void *igmp6_mcf_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *state = (struct igmp6_mcf_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);

	rcu_read_lock();
	state->dev = nullptr;
	state->idev = nullptr;
	state->im = nullptr;
	// Position 0 is the heading line, so the sources count from 1. The state stays cleared, which
	// lets the next call begin at the first device.
	if (!*pos)
		return SEQ_START_TOKEN;
	struct ip6_sf_list *psf = mcf_settle(state, net, nullptr);
	// Position 1 is the source already found, hence the minus one: position 3 steps twice and
	// gives the third source.
	for (loff_t n = *pos - 1; psf && n > 0; n--)
		psf = mcf_settle(state, net, rcu_dereference(psf->sf_next));
	return psf;
}

void *igmp6_mcf_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *state = (struct igmp6_mcf_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);

	++*pos;
	// The token is a marker and not a record, so it must not be followed as a list entry.
	if (v == SEQ_START_TOKEN)
		return mcf_settle(state, net, nullptr);
	return mcf_settle(state, net, rcu_dereference(((struct ip6_sf_list *)v)->sf_next));
}

void igmp6_mcf_seq_stop(struct seq_file *seq, void *)
{
	auto *state = (struct igmp6_mcf_iter_state *)seq->private_;

	state->im = nullptr;
	state->idev = nullptr;
	state->dev = nullptr;
	// Pairs with the lock taken in start, which is held even when start returned the token or
	// null.
	rcu_read_unlock();
}

int igmp6_mcf_seq_show(struct seq_file *seq, void *v)
{
	auto *state = (struct igmp6_mcf_iter_state *)seq->private_;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Idx Device                Multicast Address                   Source Address    INC    EXC\n");
		return 0;
	}
	auto *psf = (struct ip6_sf_list *)v;
	// The last two columns are the numbers of listeners naming this source in each mode, not
	// whether the merged filter lets it in.
	seq_printf(seq, "%3d %6.6s %pi6 %pi6 %6lu %6lu\n", state->dev->ifindex, state->dev->name,
		   &state->im->mca_addr, &psf->sf_addr, psf->sf_count[MCAST_INCLUDE], psf->sf_count[MCAST_EXCLUDE]);
	return 0;
}

} // namespace

extern "C" {

const struct seq_operations igmp6_mc_seq_ops = {
	.start = igmp6_mc_seq_start,
	.stop = igmp6_mc_seq_stop,
	.next = igmp6_mc_seq_next,
	.show = igmp6_mc_seq_show,
};

const struct seq_operations igmp6_mcf_seq_ops = {
	.start = igmp6_mcf_seq_start,
	.stop = igmp6_mcf_seq_stop,
	.next = igmp6_mcf_seq_next,
	.show = igmp6_mcf_seq_show,
};

} // extern "C"
