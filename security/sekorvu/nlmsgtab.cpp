// The permission each netlink message needs: routing, socket diagnostics,
// IPsec configuration and audit sockets map every message type to a
// permission of their class; other netlink classes have no per-message
// check. The tables are constant and searched linearly.
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <uapi/korvu/netlink.h>

#include "include/classmap.h"
#include "include/flask.h"
#include "include/netlink.h"
#include "include/objsec.h"
#include "include/security.h"

/* Permissions of the netlink classes after the common socket ones. */
#define NETLINK_SOCKET__NLMSG_READ 0x00200000u
#define NETLINK_SOCKET__NLMSG_WRITE 0x00400000u
#define NETLINK_AUDIT_SOCKET__NLMSG_RELAY 0x00800000u
#define NETLINK_AUDIT_SOCKET__NLMSG_READPRIV 0x01000000u
#define NETLINK_AUDIT_SOCKET__NLMSG_TTY_AUDIT 0x02000000u

// Shorthand for the read and write bits, which the four tables below share whatever their class;
// both names are dropped after the last table.
#define R NETLINK_SOCKET__NLMSG_READ
#define W NETLINK_SOCKET__NLMSG_WRITE

struct nlmsg_perm {
	u16 nlmsg_type;
	u32 perm;
};

// Message numbers mean something only within their class: type 20 needs write here but read in the
// socket diagnostics table. Order within a table is free as long as no type appears twice, since
// the first match wins.
static const struct nlmsg_perm nlmsg_route_perms[] = {
	{16, W},  {17, W},  {19, W},  {20, W},  {21, W},  {24, W},  {25, W},  {28, W},  {29, W},  {32, W},
	{33, W},  {36, W},  {37, W},  {40, W},  {41, W},  {44, W},  {45, W},  {48, W},  {49, W},  {52, W},
	{67, W},  {72, W},  {73, W},  {79, W},  {80, W},  {81, W},  {84, W},  {85, W},  {88, W},  {95, W},
	{100, W}, {101, W}, {104, W}, {105, W}, {108, W}, {109, W}, {112, W}, {113, W}, {116, W}, {117, W},
	{120, W}, {121, W}, {18, R},  {22, R},  {26, R},  {30, R},  {34, R},  {38, R},  {42, R},  {46, R},
	{50, R},  {58, R},  {62, R},  {66, R},  {74, R},  {78, R},  {82, R},  {86, R},  {89, R},  {90, R},
	{92, R},  {94, R},  {96, R},  {102, R}, {106, R}, {114, R}, {118, R}, {122, R},
};
// Catches an entry lost or added by accident, but not a wrong number or permission; change the
// count together with the table.
static_assert(ARRAY_SIZE(nlmsg_route_perms) == 68);

static const struct nlmsg_perm nlmsg_tcpdiag_perms[] = {
	{18, R},
	{19, R},
	{20, R},
	{21, W},
};

static const struct nlmsg_perm nlmsg_xfrm_perms[] = {
	{16, W}, {17, W}, {19, W}, {20, W}, {22, W}, {23, W}, {24, W}, {25, W}, {26, W},
	{27, W}, {28, W}, {29, W}, {30, W}, {33, W}, {36, W}, {39, W}, {18, R}, {21, R},
	{31, R}, {32, R}, {34, R}, {35, R}, {37, R}, {38, R}, {40, R},
};
static_assert(ARRAY_SIZE(nlmsg_xfrm_perms) == 25);

// Holds only types outside the relayed ranges, which sekorvu_nlmsg_lookup() answers before it
// searches here.
static const struct nlmsg_perm nlmsg_audit_perms[] = {
	{1000, R},
	{1001, W},
	{1002, NETLINK_AUDIT_SOCKET__NLMSG_READPRIV},
	{1003, W},
	{1004, W},
	{1005, NETLINK_AUDIT_SOCKET__NLMSG_RELAY},
	{1010, R},
	{1011, W},
	{1012, W},
	{1013, NETLINK_AUDIT_SOCKET__NLMSG_READPRIV},
	{1014, W},
	{1015, W},
	{1016, R},
	{1017, NETLINK_AUDIT_SOCKET__NLMSG_TTY_AUDIT},
	{1018, W},
	{1019, R},
};

#undef R
#undef W

// The array reference lets the compiler deduce N, so each table brings its own length. On a miss
// *perm is left unwritten.
template <size_t N> static int nlmsg_perm(u16 nlmsg_type, u32 *perm, const struct nlmsg_perm (&tab)[N])
{
	for (const struct nlmsg_perm &p : tab) {
		if (p.nlmsg_type == nlmsg_type) {
			*perm = p.perm;
			return 0;
		}
	}
	return -EINVAL;
}

// Returns 0 with *perm set, -EINVAL for a type its class's table lacks, or -ENOENT for a class
// without a table. The sender's check below relies on the two errors staying distinct.
extern "C" int sekorvu_nlmsg_lookup(u16 sclass, u16 nlmsg_type, u32 *perm)
{
	switch (sclass) {
	case SECCLASS_NETLINK_ROUTE_SOCKET:
		return nlmsg_perm(nlmsg_type, perm, nlmsg_route_perms);
	case SECCLASS_NETLINK_TCPDIAG_SOCKET:
		return nlmsg_perm(nlmsg_type, perm, nlmsg_tcpdiag_perms);
	case SECCLASS_NETLINK_XFRM_SOCKET:
		return nlmsg_perm(nlmsg_type, perm, nlmsg_xfrm_perms);
	case SECCLASS_NETLINK_AUDIT_SOCKET:
		/* Messages user space relays into the audit log. */
		if ((nlmsg_type >= 1100 && nlmsg_type <= 1199) || (nlmsg_type >= 2100 && nlmsg_type <= 2999)) {
			*perm = NETLINK_AUDIT_SOCKET__NLMSG_RELAY;
			return 0;
		}
		return nlmsg_perm(nlmsg_type, perm, nlmsg_audit_perms);
	}
	return -ENOENT;
}

// Checks each message packed into the buffer in turn; the first refusal fails the whole send.
extern "C" int sekorvu_netlink_send(struct sock *sk, struct sk_buff *skb)
{
	struct sk_security_struct *sksec = sekorvu_sock(sk);
	u16 sclass = sksec->sclass;
	unsigned char *data = skb->data;
	u32 data_len = skb->len;

	while (data_len >= NLMSG_HDRLEN) {
		auto *nlh = reinterpret_cast<struct nlmsghdr *>(data);
		/* Malformed lengths are the netlink core's to refuse. */
		if (nlh->nlmsg_len < NLMSG_HDRLEN || nlh->nlmsg_len > data_len)
			return 0;
		u32 perm;
		int rc = sekorvu_nlmsg_lookup(sclass, nlh->nlmsg_type, &perm);
		if (rc == 0) {
			rc = sock_has_perm(sk, perm);
			if (rc)
				return rc;
		} else if (rc == -EINVAL) {
			// Class numbers start at 1 and the map at 0, hence the subtraction.
			pr_warn_ratelimited("SEKorvu: unrecognized netlink message: protocol=%hu nlmsg_type=%hu sclass=%s pid=%d comm=%s\n",
					    sk->sk_protocol, nlh->nlmsg_type, secclass_map[sclass - 1].name,
					    task_pid_nr(current), current->comm);
			// An unknown type is refused only when enforcing under a policy that does not allow
			// unknowns; otherwise the walk goes on to the next message.
			if (READ_ONCE(sekorvu_state.enforcing) && !security_get_allow_unknown())
				return rc;
		}
		u32 msg_len = NLMSG_ALIGN(nlh->nlmsg_len);
		// The last message may come without its padding: with 18 bytes left and a length of 18,
		// msg_len is 20, and subtracting it would wrap the unsigned data_len.
		if (msg_len >= data_len)
			return 0;
		data_len -= msg_len;
		data += msg_len;
	}
	return 0;
}
