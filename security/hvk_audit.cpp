// Access records of the security modules (type 1400).
//
// A module describes the object of its decision in a tagged
// common_audit_data and hands it here; the record carries the subject's
// pid and command, the object's fields in one shared form, and the
// module's own fields written by its hooks before and after them. The
// writer may run under the caller's spin locks: records are allocated
// without sleeping, and a record that cannot be had is simply not
// written.
#include <korvu/audit.h>
#include <korvu/af_unix.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/hvk_audit.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/ipv6.h>
#include <korvu/netdevice.h>
#include <korvu/net_namespace.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <uapi/korvu/audit.h>
#include <uapi/korvu/in.h>

/* The transport ports of a packet, from the first four bytes of its
 * transport header at offset off; false when the packet is too short. */
static bool audit_ports(struct sk_buff *skb, int off, int need, struct hvk_network_audit *net)
{
	// The buffer bounds what a caller may ask for: need must not exceed 20 bytes.
	// skb_header_pointer copies into buf only when the bytes are not contiguous in the packet, so
	// p may point either here or into the packet itself.
	u8 buf[20];
	const u8 *p = static_cast<const u8 *>(skb_header_pointer(skb, off, need, buf));

	if (!p)
		return false;
	// Copied bytewise, as the header may not be aligned, and left in network byte order; the print
	// helpers convert. Bytes 0x01 0xBB are thus printed as 443.
	memcpy(&net->sport, p, 2);
	memcpy(&net->dport, p + 2, 2);
	return true;
}

// Fills the addresses and, where it can, the ports of ad->u.net, which the caller must have
// pointed at a structure. It does not set net->family, yet audit_log_net picks the address form by
// that field, so the caller sets it.
extern "C" int ipv4_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto)
{
	const struct iphdr *ih = ip_hdr(skb);
	struct hvk_network_audit *net = ad->u.net;

	if (!ih)
		return -EINVAL;
	// Addresses and protocol are stored before anything can fail, so they stand even when the
	// protocol is one without ports here and -EINVAL is returned.
	net->fam.v4.saddr = ih->saddr;
	net->fam.v4.daddr = ih->daddr;
	if (proto)
		*proto = ih->protocol;
	/* Only the first fragment holds the transport header. */
	if (ntohs(ih->frag_off) & IP_OFFSET)
		return 0;
	// ihl counts 32-bit words, so options are skipped too: 5 gives an offset of 20 bytes past the
	// network header, 6 gives 24.
	int off = skb_network_offset(skb) + ih->ihl * 4;
	switch (ih->protocol) {
	case IPPROTO_TCP:
	case IPPROTO_UDP:
	case IPPROTO_DCCP:
	case IPPROTO_SCTP:
		// Four bytes cover both ports. The result is ignored: a packet too short leaves the ports
		// as they were, and the call still succeeds.
		audit_ports(skb, off, 4, net);
		return 0;
	default:
		return -EINVAL;
	}
}

extern "C" int ipv6_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto)
{
	const struct ipv6hdr *ip6 = ipv6_hdr(skb);
	struct hvk_network_audit *net = ad->u.net;
	u8 nexthdr;
	__be16 frag_off;

	net->fam.v6.saddr = ip6->saddr;
	net->fam.v6.daddr = ip6->daddr;
	nexthdr = ip6->nexthdr;
	// Walks the extension headers and changes nexthdr to the protocol found behind them. If the
	// walk fails, the addresses are kept, *proto stays unwritten and 0 is returned, so a caller
	// should initialise *proto first.
	int off = ipv6_skip_exthdr(skb, skb_network_offset(skb) + (int)sizeof(*ip6), &nexthdr, &frag_off);
	if (off < 0)
		return 0;
	if (proto)
		*proto = nexthdr;
	switch (nexthdr) {
	case IPPROTO_TCP:
		// Unlike the IPv4 path, this asks for the whole fixed header, here 20 bytes, 8 for UDP and
		// 12 for the others. A TCP header cut off after 10 bytes yields no ports, though they lie
		// in the first four.
		audit_ports(skb, off, 20, net);
		return 0;
	case IPPROTO_UDP:
		audit_ports(skb, off, 8, net);
		return 0;
	case IPPROTO_DCCP:
	case IPPROTO_SCTP:
		audit_ports(skb, off, 12, net);
		return 0;
	default:
		return -EINVAL;
	}
}

// A zero address or port counts as unset and its field is left out, so an unbound socket adds no
// "laddr" or "lport". The two are tested independently.
static void print_ipv4_addr(struct audit_buffer *ab, __be32 addr, __be16 port, const char *name1,
			    const char *name2)
{
	if (addr)
		audit_log_format(ab, " %s=%pI4", name1, &addr);
	if (port)
		audit_log_format(ab, " %s=%d", name2, ntohs(port));
}

static void print_ipv6_addr(struct audit_buffer *ab, const struct in6_addr *addr, __be16 port,
			    const char *name1, const char *name2)
{
	static const struct in6_addr any = {};

	if (memcmp(addr, &any, sizeof(any)))
		audit_log_format(ab, " %s=%pI6c", name1, addr);
	if (port)
		audit_log_format(ab, " %s=%d", name2, ntohs(port));
}

/* " dev=" and the super block's name, " ino=" and the inode number. */
static void audit_log_inode(struct audit_buffer *ab, const struct inode *inode)
{
	// The name goes through audit_log_untrustedstring, which hex-encodes strings with spaces,
	// quotes or control characters, so it cannot be mistaken for further fields.
	audit_log_format(ab, " dev=");
	audit_log_untrustedstring(ab, inode->i_sb->s_id);
	audit_log_format(ab, " ino=%lu", inode->i_ino);
}

static void audit_log_dentry_name(struct audit_buffer *ab, struct dentry *dentry)
{
	// A rename can replace d_name; d_lock keeps the string in place while it is copied into the
	// record. Callers must not already hold this lock.
	spin_lock(&dentry->d_lock);
	audit_log_format(ab, " name=");
	audit_log_untrustedstring(ab, reinterpret_cast<const char *>(dentry->d_name.name));
	spin_unlock(&dentry->d_lock);
}

static void audit_log_sock(struct audit_buffer *ab, const struct sock *sk)
{
	switch (sk->sk_family) {
	case AF_INET: {
		const struct inet_sock *inet = reinterpret_cast<const struct inet_sock *>(sk);

		print_ipv4_addr(ab, inet->inet_rcv_saddr, inet->inet_sport, "laddr", "lport");
		print_ipv4_addr(ab, inet->inet_daddr, inet->inet_dport, "faddr", "fport");
		break;
	}
	case AF_INET6: {
		const struct inet_sock *inet = reinterpret_cast<const struct inet_sock *>(sk);

		print_ipv6_addr(ab, reinterpret_cast<const struct in6_addr *>(sk->sk_v6_rcv_saddr), inet->inet_sport,
				"laddr", "lport");
		print_ipv6_addr(ab, reinterpret_cast<const struct in6_addr *>(sk->sk_v6_daddr), inet->inet_dport,
				"faddr", "fport");
		break;
	}
	case AF_UNIX: {
		const struct unix_sock *u = reinterpret_cast<const struct unix_sock *>(sk);
		// The acquire orders the later reads of the address and of u->path after the load of the
		// pointer, so what was stored before the address was published is seen. An unbound socket
		// has no address and adds nothing.
		const struct unix_address *addr = smp_load_acquire(&u->addr);

		if (!addr)
			break;
		// The length without the family field. An abstract name starts with a zero byte and is no
		// C string, so it is written in hex by length: for addr->len 5 and the bytes 0, 'a', 'b',
		// len is 3 and the output 006162.
		int len = addr->len - (int)sizeof(short);
		const char *p = addr->name[0].sun_path;
		audit_log_format(ab, " path=");
		if (u->path.dentry)
			audit_log_d_path(ab, nullptr, &u->path);
		else if (len > 0 && *p)
			audit_log_untrustedstring(ab, p);
		else if (len > 0)
			audit_log_n_hex(ab, reinterpret_cast<const unsigned char *>(p), (size_t)len);
		break;
	}
	}
}

static void audit_log_net(struct audit_buffer *ab, const struct hvk_network_audit *net)
{
	// The socket's own endpoints and the packet's addresses use different field names, so one
	// record can carry both.
	if (net->sk)
		audit_log_sock(ab, net->sk);
	switch (net->family) {
	case AF_INET:
		print_ipv4_addr(ab, net->fam.v4.saddr, net->sport, "saddr", "src");
		print_ipv4_addr(ab, net->fam.v4.daddr, net->dport, "daddr", "dest");
		break;
	case AF_INET6:
		print_ipv6_addr(ab, &net->fam.v6.saddr, net->sport, "saddr", "src");
		print_ipv6_addr(ab, &net->fam.v6.daddr, net->dport, "daddr", "dest");
		break;
	}
	if (net->netif > 0) {
		// The device is found without taking a reference, so its name may be read only inside this
		// RCU section. An index that no longer resolves just omits the field.
		rcu_read_lock();
		struct net_device *dev = dev_get_by_index_rcu(&init_net, net->netif);
		if (dev)
			audit_log_format(ab, " netif=%s", dev->name);
		rcu_read_unlock();
	}
}

/* The shared fields of a description. */
static void dump_common_audit_data(struct audit_buffer *ab, struct common_audit_data *a)
{
	char comm[sizeof(current->comm)];

	audit_log_format(ab, " pid=%d comm=", task_tgid_nr(current));
	audit_log_untrustedstring(ab, get_task_comm(comm, current));

	// The type tells which member of the union is valid; a wrong tag would make the code read one
	// member as another. An unlisted type leaves only pid and comm.
	switch (a->type) {
	case HVK_AUDIT_DATA_NONE:
		return;
	case HVK_AUDIT_DATA_IPC:
		audit_log_format(ab, " ipc_key=%d ", a->u.ipc_id);
		break;
	case HVK_AUDIT_DATA_CAP:
		audit_log_format(ab, " capability=%d ", a->u.cap);
		break;
	case HVK_AUDIT_DATA_PATH: {
		audit_log_d_path(ab, " path=", &a->u.path);
		struct inode *inode = d_backing_inode(a->u.path.dentry);
		// A dentry without an inode, such as one for a name that does not exist, gets its path but
		// no dev and ino.
		if (inode)
			audit_log_inode(ab, inode);
		break;
	}
	case HVK_AUDIT_DATA_FILE: {
		audit_log_d_path(ab, " path=", &a->u.file->f_path);
		struct inode *inode = file_inode(a->u.file);
		if (inode)
			audit_log_inode(ab, inode);
		break;
	}
	case HVK_AUDIT_DATA_IOCTL_OP: {
		audit_log_d_path(ab, " path=", &a->u.op->path);
		struct inode *inode = a->u.op->path.dentry->d_inode;
		if (inode)
			audit_log_inode(ab, inode);
		audit_log_format(ab, " ioctlcmd=0x%hx", a->u.op->cmd);
		break;
	}
	case HVK_AUDIT_DATA_DENTRY: {
		struct dentry *dentry = a->u.dentry;
		audit_log_dentry_name(ab, dentry);
		if (dentry->d_inode)
			audit_log_inode(ab, dentry->d_inode);
		break;
	}
	case HVK_AUDIT_DATA_INODE: {
		struct inode *inode = a->u.inode;
		// The alias is found without a reference, and RCU keeps it from being freed while its name
		// is written. An inode may have no alias; dev and ino are still logged, from the caller's
		// inode.
		rcu_read_lock();
		struct dentry *dentry = d_find_alias_rcu(inode);
		if (dentry)
			audit_log_dentry_name(ab, dentry);
		rcu_read_unlock();
		audit_log_inode(ab, inode);
		break;
	}
	case HVK_AUDIT_DATA_TASK: {
		struct task_struct *tsk = a->u.tsk;
		if (tsk) {
			pid_t pid = task_tgid_nr(tsk);
			// The idle task has id 0 and is left out, as is a null task.
			if (pid) {
				char tcomm[sizeof(tsk->comm)];
				audit_log_format(ab, " opid=%d ocomm=", pid);
				audit_log_untrustedstring(ab, get_task_comm(tcomm, tsk));
			}
		}
		break;
	}
	case HVK_AUDIT_DATA_NET:
		if (a->u.net)
			audit_log_net(ab, a->u.net);
		break;
	case HVK_AUDIT_DATA_KEY:
		audit_log_format(ab, " key_serial=%u", (unsigned int)a->u.key_struct.key);
		if (a->u.key_struct.key_desc) {
			audit_log_format(ab, " key_desc=");
			audit_log_untrustedstring(ab, a->u.key_struct.key_desc);
		}
		break;
	case HVK_AUDIT_DATA_KMOD:
		audit_log_format(ab, " kmod=");
		audit_log_untrustedstring(ab, a->u.kmod_name);
		break;
	case HVK_AUDIT_DATA_IBPKEY: {
		// The prefix fills only the front of a zeroed address so that the IPv6 format can print
		// it: bytes fe 80 followed by zeros appear as fe80::.
		struct in6_addr sbn_pfx = {};
		memcpy(&sbn_pfx, &a->u.ibpkey->subnet_prefix, sizeof(a->u.ibpkey->subnet_prefix));
		audit_log_format(ab, " pkey=0x%x subnet_prefix=%pI6c", a->u.ibpkey->pkey, &sbn_pfx);
		break;
	}
	case HVK_AUDIT_DATA_IBENDPORT:
		audit_log_format(ab, " device=%s port_num=%u", a->u.ibendport->dev_name, a->u.ibendport->port);
		break;
	case HVK_AUDIT_DATA_LOCKDOWN:
		/* The reasons' texts are the lockdown module's own table,
		 * not shared: the reason is not written. */
		break;
	case HVK_AUDIT_DATA_ANONINODE:
		audit_log_format(ab, " anonclass=%s", a->u.anonclass);
		break;
	}
}

// Either hook may be null. Both get the description itself as their void pointer and only append
// to the buffer, which this function starts and ends. They do not run when no buffer was obtained,
// so nothing else may depend on their being called.
extern "C" void common_hvk_audit(struct common_audit_data *a, void (*pre_audit)(struct audit_buffer *, void *),
				 void (*post_audit)(struct audit_buffer *, void *))
{
	if (!a)
		return;
	struct audit_buffer *ab =
		audit_log_start(current->audit_context, GFP_ATOMIC | __GFP_NOWARN, AUDIT_AVC);
	if (!ab)
		return;
	if (pre_audit)
		pre_audit(ab, a);
	dump_common_audit_data(ab, a);
	if (post_audit)
		post_audit(ab, a);
	audit_log_end(ab);
}
