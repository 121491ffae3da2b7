/* The IPv6 statistics files of every namespace's /proc/net: "snmp6" (the
 * IPv6, ICMPv6, UDP and UDP-Lite counters), "sockstat6" (IPv6 sockets in
 * use and reassembly memory) and the directory "dev_snmp6" with one file
 * per device. Tools parse them: names, order and widths are fixed.
 * Per-CPU counters are summed over every possible processor when read;
 * reading takes no lock and resets nothing. */
#include <korvu/addrconf.h>
#include <korvu/errno.h>
#include <korvu/icmpv6.h>
#include <korvu/inet_frag.h>
#include <korvu/ipv6.h>
#include <korvu/ndisc.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/proc_fs.h>
#include <korvu/raw.h>
#include <korvu/seq_file.h>
#include <korvu/tcp.h>
#include <korvu/snmp.h>
#include <korvu/string.h>
#include <korvu/udp.h>

namespace {

// Each row pairs the label a reader sees with the index of its counter. The loops that print a
// list stop at the first null name, so new rows go before the sentinel. The namespace file and the
// device files both print this list, so a change here shows in both.
const struct snmp_mib snmp6_ipstats_list[] = {
	SNMP_MIB_ITEM("Ip6InReceives", IPSTATS_MIB_INPKTS),
	SNMP_MIB_ITEM("Ip6InHdrErrors", IPSTATS_MIB_INHDRERRORS),
	SNMP_MIB_ITEM("Ip6InTooBigErrors", IPSTATS_MIB_INTOOBIGERRORS),
	SNMP_MIB_ITEM("Ip6InNoRoutes", IPSTATS_MIB_INNOROUTES),
	SNMP_MIB_ITEM("Ip6InAddrErrors", IPSTATS_MIB_INADDRERRORS),
	SNMP_MIB_ITEM("Ip6InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS),
	SNMP_MIB_ITEM("Ip6InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS),
	SNMP_MIB_ITEM("Ip6InDiscards", IPSTATS_MIB_INDISCARDS),
	SNMP_MIB_ITEM("Ip6InDelivers", IPSTATS_MIB_INDELIVERS),
	SNMP_MIB_ITEM("Ip6OutForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS),
	SNMP_MIB_ITEM("Ip6OutRequests", IPSTATS_MIB_OUTREQUESTS),
	SNMP_MIB_ITEM("Ip6OutDiscards", IPSTATS_MIB_OUTDISCARDS),
	SNMP_MIB_ITEM("Ip6OutNoRoutes", IPSTATS_MIB_OUTNOROUTES),
	SNMP_MIB_ITEM("Ip6ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT),
	SNMP_MIB_ITEM("Ip6ReasmReqds", IPSTATS_MIB_REASMREQDS),
	SNMP_MIB_ITEM("Ip6ReasmOKs", IPSTATS_MIB_REASMOKS),
	SNMP_MIB_ITEM("Ip6ReasmFails", IPSTATS_MIB_REASMFAILS),
	SNMP_MIB_ITEM("Ip6FragOKs", IPSTATS_MIB_FRAGOKS),
	SNMP_MIB_ITEM("Ip6FragFails", IPSTATS_MIB_FRAGFAILS),
	SNMP_MIB_ITEM("Ip6FragCreates", IPSTATS_MIB_FRAGCREATES),
	SNMP_MIB_ITEM("Ip6InMcastPkts", IPSTATS_MIB_INMCASTPKTS),
	SNMP_MIB_ITEM("Ip6OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS),
	SNMP_MIB_ITEM("Ip6InOctets", IPSTATS_MIB_INOCTETS),
	SNMP_MIB_ITEM("Ip6OutOctets", IPSTATS_MIB_OUTOCTETS),
	SNMP_MIB_ITEM("Ip6InMcastOctets", IPSTATS_MIB_INMCASTOCTETS),
	SNMP_MIB_ITEM("Ip6OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS),
	SNMP_MIB_ITEM("Ip6InBcastOctets", IPSTATS_MIB_INBCASTOCTETS),
	SNMP_MIB_ITEM("Ip6OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS),
	SNMP_MIB_ITEM("Ip6InNoECTPkts", IPSTATS_MIB_NOECTPKTS),
	SNMP_MIB_ITEM("Ip6InECT1Pkts", IPSTATS_MIB_ECT1PKTS),
	SNMP_MIB_ITEM("Ip6InECT0Pkts", IPSTATS_MIB_ECT0PKTS),
	SNMP_MIB_ITEM("Ip6InCEPkts", IPSTATS_MIB_CEPKTS),
	SNMP_MIB_ITEM("Ip6OutTransmits", IPSTATS_MIB_OUTPKTS),
	SNMP_MIB_SENTINEL,
};
// 33 counters and the sentinel make 34, so a row added or dropped stops the build until this
// number is changed too.
static_assert(ARRAY_SIZE(snmp6_ipstats_list) == 34);

// Read against two kinds of store, the namespace's per-CPU block and a device's array of atomics,
// so both must be indexed by the same ICMP6_MIB_ values.
const struct snmp_mib snmp6_icmp6_list[] = {
	SNMP_MIB_ITEM("Icmp6InMsgs", ICMP6_MIB_INMSGS),
	SNMP_MIB_ITEM("Icmp6InErrors", ICMP6_MIB_INERRORS),
	SNMP_MIB_ITEM("Icmp6OutMsgs", ICMP6_MIB_OUTMSGS),
	SNMP_MIB_ITEM("Icmp6OutErrors", ICMP6_MIB_OUTERRORS),
	SNMP_MIB_ITEM("Icmp6InCsumErrors", ICMP6_MIB_CSUMERRORS),
	SNMP_MIB_ITEM("Icmp6OutRateLimitHost", ICMP6_MIB_RATELIMITHOST),
	SNMP_MIB_SENTINEL,
};

/* The message types with names of their own; the others show by number
 * once counted. */
const char *icmp6type2name(int type)
{
	// The caller has stripped the direction bit, so a type gives the same name whether it was
	// received or sent.
	switch (type) {
	case ICMPV6_DEST_UNREACH:
		return "DestUnreachs";
	case ICMPV6_PKT_TOOBIG:
		return "PktTooBigs";
	case ICMPV6_TIME_EXCEED:
		return "TimeExcds";
	case ICMPV6_PARAMPROB:
		return "ParmProblems";
	case ICMPV6_ECHO_REQUEST:
		return "Echos";
	case ICMPV6_ECHO_REPLY:
		return "EchoReplies";
	case ICMPV6_MGM_QUERY:
		return "GroupMembQueries";
	case ICMPV6_MGM_REPORT:
		return "GroupMembResponses";
	case ICMPV6_MGM_REDUCTION:
		return "GroupMembReductions";
	case NDISC_ROUTER_SOLICITATION:
		return "RouterSolicits";
	case NDISC_ROUTER_ADVERTISEMENT:
		return "RouterAdvertisements";
	case NDISC_NEIGHBOUR_SOLICITATION:
		return "NeighborSolicits";
	case NDISC_NEIGHBOUR_ADVERTISEMENT:
		return "NeighborAdvertisements";
	case NDISC_REDIRECT:
		return "Redirects";
	case ICMPV6_MLD2_REPORT:
		return "MLDv2Reports";
	}
	// Null makes the first loop of snmp6_seq_show_icmpv6msg pass the type over; it then shows as a
	// numbered line if its count is not zero.
	return nullptr;
}

const struct snmp_mib snmp6_udp6_list[] = {
	SNMP_MIB_ITEM("Udp6InDatagrams", UDP_MIB_INDATAGRAMS),
	SNMP_MIB_ITEM("Udp6NoPorts", UDP_MIB_NOPORTS),
	SNMP_MIB_ITEM("Udp6InErrors", UDP_MIB_INERRORS),
	SNMP_MIB_ITEM("Udp6OutDatagrams", UDP_MIB_OUTDATAGRAMS),
	SNMP_MIB_ITEM("Udp6RcvbufErrors", UDP_MIB_RCVBUFERRORS),
	SNMP_MIB_ITEM("Udp6SndbufErrors", UDP_MIB_SNDBUFERRORS),
	SNMP_MIB_ITEM("Udp6InCsumErrors", UDP_MIB_CSUMERRORS),
	SNMP_MIB_ITEM("Udp6IgnoredMulti", UDP_MIB_IGNOREDMULTI),
	SNMP_MIB_ITEM("Udp6MemErrors", UDP_MIB_MEMERRORS),
	SNMP_MIB_SENTINEL,
};

// The rows of the UDP list without UDP_MIB_IGNOREDMULTI, so eight lines where UDP has nine. The
// indices are shared; what keeps the two protocols apart is the block the caller passes.
const struct snmp_mib snmp6_udplite6_list[] = {
	SNMP_MIB_ITEM("UdpLite6InDatagrams", UDP_MIB_INDATAGRAMS),
	SNMP_MIB_ITEM("UdpLite6NoPorts", UDP_MIB_NOPORTS),
	SNMP_MIB_ITEM("UdpLite6InErrors", UDP_MIB_INERRORS),
	SNMP_MIB_ITEM("UdpLite6OutDatagrams", UDP_MIB_OUTDATAGRAMS),
	SNMP_MIB_ITEM("UdpLite6RcvbufErrors", UDP_MIB_RCVBUFERRORS),
	SNMP_MIB_ITEM("UdpLite6SndbufErrors", UDP_MIB_SNDBUFERRORS),
	SNMP_MIB_ITEM("UdpLite6InCsumErrors", UDP_MIB_CSUMERRORS),
	SNMP_MIB_ITEM("UdpLite6MemErrors", UDP_MIB_MEMERRORS),
	SNMP_MIB_SENTINEL,
};

/* A per-CPU block's values, by the list's counters; a missing block reads
 * as zeroes. */
unsigned long fold(void __percpu *mib, int entry) { return mib ? snmp_fold_field(mib, entry) : 0; }

// Prints one line per list entry from whichever store the caller has. The per-CPU block wins, then
// the array of atomics; with neither, every value is 0. The set of lines thus does not depend on
// which counters were allocated.
void snmp6_seq_show_item(struct seq_file *seq, void __percpu *pcpumib, const atomic_long_t *smib,
			 const struct snmp_mib *itemlist)
{
	for (int i = 0; itemlist[i].name; i++) {
		const unsigned long val = pcpumib ? fold(pcpumib, itemlist[i].entry)
					  : smib	? (unsigned long)atomic_long_read(smib + itemlist[i].entry)
						: 0;
		// The name is padded to 32 columns and a tab follows, so "Icmp6InMsgs", 11 characters
		// long, gets 21 blanks. A longer name would not be cut but would shift its value.
		seq_printf(seq, "%-32s\t%lu\n", itemlist[i].name, val);
	}
}

// For lists kept per CPU in the namespace and in the device alike, hence no array of atomics to
// fall back on.
void snmp6_seq_show_item64(struct seq_file *seq, void __percpu *mib, const struct snmp_mib *itemlist)
{
	for (int i = 0; itemlist[i].name; i++)
		seq_printf(seq, "%-32s\t%llu\n", itemlist[i].name, (unsigned long long)fold(mib, itemlist[i].entry));
}

// One array holds both directions: the low eight bits of the index are the message type and bit
// 0x100 marks a sent one. A received echo request, type 128, is at index 128 and prints as
// Icmp6InEchos; a sent one is at 384 and prints as Icmp6OutEchos.
void snmp6_seq_show_icmpv6msg(struct seq_file *seq, const atomic_long_t *smib)
{
	// The longest name built here, Icmp6OutNeighborAdvertisements, takes 30 characters and the
	// terminator. snprintf would cut a type name more than one character longer.
	char name[32];

	/* Every named type, counted or not: the received ones, then the
	 * sent. */
	for (int i = 0; i < ICMP6MSG_MIB_MAX; i++) {
		const char *p = icmp6type2name(i & 0xff);
		if (!p)
			continue;
		snprintf(name, sizeof(name), "Icmp6%s%s", i & 0x100 ? "Out" : "In", p);
		seq_printf(seq, "%-32s\t%lu\n", name, smib ? (unsigned long)atomic_long_read(smib + i) : 0UL);
	}
	/* Then every counted type by number. */
	for (int i = 0; i < ICMP6MSG_MIB_MAX; i++) {
		// Read once, so the value tested for zero is the value printed even if the counter moves
		// meanwhile.
		const unsigned long val = smib ? (unsigned long)atomic_long_read(smib + i) : 0;
		if (!val)
			continue;
		// A named type that was counted shows a second time here: Icmp6InEchos above,
		// Icmp6InType128 now.
		snprintf(name, sizeof(name), "Icmp6%sType%u", i & 0x100 ? "Out" : "In", i & 0xff);
		seq_printf(seq, "%-32s\t%lu\n", name, val);
	}
}

// The order of these calls is the order of the lines in the file.
int snmp6_seq_show(struct seq_file *seq, void *v)
{
	struct net *net = seq_file_single_net(seq);

	(void)v;
	snmp6_seq_show_item64(seq, net->mib.ipv6_statistics, snmp6_ipstats_list);
	snmp6_seq_show_item(seq, net->mib.icmpv6_statistics, nullptr, snmp6_icmp6_list);
	// The block is tested before its array is taken. Without one, the named types print 0 and no
	// numbered line appears.
	snmp6_seq_show_icmpv6msg(seq, net->mib.icmpv6msg_statistics ? net->mib.icmpv6msg_statistics->mibs : nullptr);
	snmp6_seq_show_item(seq, net->mib.udp_stats_in6, nullptr, snmp6_udp6_list);
	snmp6_seq_show_item(seq, net->mib.udplite_stats_in6, nullptr, snmp6_udplite6_list);
	return 0;
}

// Unlike the namespace file, this one opens with the interface index, reads its ICMPv6 counters
// from atomics and has no UDP part. The private pointer is the idev given to snmp6_register_dev,
// so the file has to go before the idev does.
int snmp6_dev_seq_show(struct seq_file *seq, void *v)
{
	auto *idev = (struct inet6_dev *)seq->private_;

	(void)v;
	seq_printf(seq, "%-32s\t%u\n", "ifIndex", (unsigned int)idev->dev->ifindex);
	snmp6_seq_show_item64(seq, idev->stats.ipv6, snmp6_ipstats_list);
	const struct icmpv6_mib_device *icmp = idev->stats.icmpv6dev;
	const struct icmpv6msg_mib_device *msg = idev->stats.icmpv6msgdev;
	snmp6_seq_show_item(seq, nullptr, icmp ? icmp->mibs : nullptr, snmp6_icmp6_list);
	snmp6_seq_show_icmpv6msg(seq, msg ? msg->mibs : nullptr);
	return 0;
}

int sockstat6_seq_show(struct seq_file *seq, void *v)
{
	struct net *net = seq_file_single_net(seq);
	const struct fqdir *fqdir = ip6_frags_dir(net);

	(void)v;
	seq_printf(seq, "TCP6: inuse %d\n", sock_prot_inuse_get(net, &tcpv6_prot));
	seq_printf(seq, "UDP6: inuse %d\n", sock_prot_inuse_get(net, &udpv6_prot));
	seq_printf(seq, "UDPLITE6: inuse %d\n", sock_prot_inuse_get(net, &udplitev6_prot));
	seq_printf(seq, "RAW6: inuse %d\n", sock_prot_inuse_get(net, &rawv6_prot));
	// Without a fragment directory the line still appears, as "inuse 0 memory 0". A total below
	// zero is shown as 0, since printed as unsigned it would read as a huge number.
	const long mem = fqdir ? frag_mem_limit(fqdir) : 0;
	seq_printf(seq, "FRAG6: inuse %u memory %lu\n",
		   fqdir ? (unsigned int)atomic_read(&fqdir->rhashtable.nelems) : 0U,
		   (unsigned long)(mem < 0 ? 0 : mem));
	return 0;
}

// Creates the two files and the device directory for one namespace, or leaves none of them behind
// and returns -ENOMEM.
int ipv6_proc_init_net(struct net *net)
{
	if (!proc_create_net_single("sockstat6", 0444, net->proc_net, sockstat6_seq_show, nullptr))
		return -ENOMEM;
	if (!proc_create_net_single("snmp6", 0444, net->proc_net, snmp6_seq_show, nullptr))
		goto proc_snmp6_fail;
	net->ipv6.proc_net_devsnmp6 = proc_mkdir("dev_snmp6", net->proc_net);
	if (!net->ipv6.proc_net_devsnmp6)
		goto proc_dev_snmp6_fail;
	return 0;

// The labels undo in reverse order and fall through: a failed directory removes both files, a
// failed "snmp6" enters one label lower and removes just "sockstat6".
proc_dev_snmp6_fail:
	remove_proc_entry("snmp6", net->proc_net);
proc_snmp6_fail:
	remove_proc_entry("sockstat6", net->proc_net);
	return -ENOMEM;
}

void ipv6_proc_exit_net(struct net *net)
{
	remove_proc_entry("sockstat6", net->proc_net);
	remove_proc_entry("dev_snmp6", net->proc_net);
	remove_proc_entry("snmp6", net->proc_net);
	// With the pointer cleared, snmp6_register_dev and snmp6_unregister_dev answer -ENOENT instead
	// of using the removed directory.
	net->ipv6.proc_net_devsnmp6 = nullptr;
}

struct pernet_operations ipv6_proc_ops = {
	.init = ipv6_proc_init_net,
	.exit = ipv6_proc_exit_net,
};

} // namespace

extern "C" {

// Adds the device's file, under the name the device has at this moment, to the directory made by
// ipv6_proc_init_net. That must have run for the namespace first, else the result is -ENOENT.
int snmp6_register_dev(struct inet6_dev *idev)
{
	if (!idev || !idev->dev)
		return -EINVAL;
	struct net *net = dev_net(idev->dev);
	if (!net->ipv6.proc_net_devsnmp6)
		return -ENOENT;
	struct proc_dir_entry *p =
		proc_create_single_data(idev->dev->name, 0444, net->ipv6.proc_net_devsnmp6, snmp6_dev_seq_show, idev);
	if (!p)
		return -ENOMEM;
	// Kept for snmp6_unregister_dev, which takes a null entry as "not registered".
	idev->stats.proc_dir_entry = p;
	return 0;
}

int snmp6_unregister_dev(struct inet6_dev *idev)
{
	struct net *net = dev_net(idev->dev);

	if (!net->ipv6.proc_net_devsnmp6)
		return -ENOENT;
	if (!idev->stats.proc_dir_entry)
		return -EINVAL;
	proc_remove(idev->stats.proc_dir_entry);
	// Makes a second call return -EINVAL rather than remove the same entry twice.
	idev->stats.proc_dir_entry = nullptr;
	return 0;
}

int ipv6_misc_proc_init(void) { return register_pernet_subsys(&ipv6_proc_ops); }

void ipv6_misc_proc_exit(void) { unregister_pernet_subsys(&ipv6_proc_ops); }

} // extern "C"
