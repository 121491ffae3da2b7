/* The namespace's view of its IPv4 multicast memberships (/proc/net/igmp
 * and /proc/net/mcfilter), its auto-join socket, and the start-up of the
 * IGMP machinery. Both files read under RCU; mcfilter holds each group's
 * lock while it lists that group's sources. */
#include "igmp_internal.h"

#include <korvu/errno.h>
#include <korvu/ip.h>
#include <korvu/net.h>
#include <korvu/netdevice.h>
#include <korvu/notifier.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>
#include <korvu/sock.h>

namespace {

// The oldest querier version heard wins: V1 beats V2 when both are marked, and V3 is the answer
// when neither is.
const char *igmp_version_name(struct in_device *in_dev)
{
	return IGMP_V1_SEEN(in_dev) ? "V1" : IGMP_V2_SEEN(in_dev) ? "V2" : "V3";
}

int igmp_mc_seq_show(struct seq_file *seq, void *v)
{
	(void)v;
	struct net *net = seq_file_single_net(seq);
	struct net_device *dev;

	seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		// The pointer is only compared with null here, so rcu_access_pointer is enough;
		// for_each_pmc_rcu does the reading. A device without groups gets no heading line.
		if (!in_dev || !rcu_access_pointer(in_dev->mc_list))
			continue;
		bool first = true;
		struct ip_mc_list *im;
		for_each_pmc_rcu(in_dev, im) {
			if (first) {
				seq_printf(seq, "%d\t%-10s: %5d %7s\n", dev->ifindex, dev->name, in_dev->mc_count,
					   igmp_version_name(in_dev));
				first = false;
			}
			// The signed difference makes an expired timer negative even across a wrap of jiffies,
			// and it then prints as 0. The unit is hundredths of a second: with HZ at 1000, 250
			// ticks left print as 25 (hex 19).
			long delta = (long)(im->timer.expires - jiffies);
			seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", (u32)im->multiaddr, im->users,
				   im->tm_running ? 1 : 0,
				   im->tm_running && delta > 0 ? (unsigned long)delta * 100 / HZ : 0UL,
				   im->reporter ? 1 : 0);
		}
	}
	rcu_read_unlock();
	return 0;
}

int igmp_mcf_seq_show(struct seq_file *seq, void *v)
{
	(void)v;
	struct net *net = seq_file_single_net(seq);
	struct net_device *dev;

	seq_puts(seq, "Idx Device        MCA        SRC    INC    EXC\n");
	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		if (!in_dev)
			continue;
		struct ip_mc_list *im;
		for_each_pmc_rcu(in_dev, im) {
			// The report code takes this lock from timers and the receive path, so bottom halves
			// must be off: one running on this CPU would otherwise spin on the lock it
			// interrupted.
			spin_lock_bh(&im->lock);
			for (struct ip_sf_list *psf = im->sources; psf; psf = psf->sf_next)
				seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", dev->ifindex, dev->name,
					   ntohl(im->multiaddr), ntohl(psf->sf_inaddr), psf->sf_count[MCAST_INCLUDE],
					   psf->sf_count[MCAST_EXCLUDE]);
			spin_unlock_bh(&im->lock);
		}
	}
	rcu_read_unlock();
	return 0;
}

struct pernet_operations igmp_net_ops = {
	.init = igmp_net_init,
	.exit = igmp_net_exit,
};

struct notifier_block igmp_notifier = {
	.notifier_call = igmp_netdev_event,
};

} // namespace

extern "C" {

// Each label undoes the steps that came before the failing one, in reverse order. The caller gets
// -ENOMEM for any failure; the socket's own error code appears only in the log.
int igmp_net_init(struct net *net)
{
	if (!proc_create_net_single("igmp", 0444, net->proc_net, igmp_mc_seq_show, nullptr))
		goto out_igmp;
	if (!proc_create_net_single("mcfilter", 0444, net->proc_net, igmp_mcf_seq_show, nullptr))
		goto out_mcfilter;
	{
		int err = inet_ctl_sock_create(&net->ipv4.mc_autojoin_sk, AF_INET, SOCK_DGRAM, 0, net);
		if (err < 0) {
			pr_err("Failed to initialize the IGMP autojoin socket (err %d)\n", err);
			goto out_sock;
		}
	}
	return 0;

out_sock:
	remove_proc_entry("mcfilter", net->proc_net);
out_mcfilter:
	remove_proc_entry("igmp", net->proc_net);
out_igmp:
	return -ENOMEM;
}

void igmp_net_exit(struct net *net)
{
	remove_proc_entry("mcfilter", net->proc_net);
	remove_proc_entry("igmp", net->proc_net);
	if (net->ipv4.mc_autojoin_sk) {
		sock_release(net->ipv4.mc_autojoin_sk->sk_socket);
		net->ipv4.mc_autojoin_sk = nullptr;
	}
}

int igmp_mc_init(void)
{
	int err = register_pernet_subsys(&igmp_net_ops);
	if (err)
		return err;
	// If the notifier cannot be registered, the per-namespace part is taken back, so a failed
	// start leaves neither behind.
	err = register_netdevice_notifier(&igmp_notifier);
	if (err)
		unregister_pernet_subsys(&igmp_net_ops);
	return err;
}

} // extern "C"
