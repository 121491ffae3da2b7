// TOVARI's network category: bind, listen, connect and send of IPv4,
// IPv6 and Unix-domain sockets, each checked against "network inet" and
// "network unix" entries by protocol, address and port or path.
#include <korvu/errno.h>
#include <korvu/inet.h>
#include <korvu/kernel.h>
#include <korvu/net.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/un.h>

#include "tovari.h"

extern "C" {

// Checks socket operations against network entries and parses those entries from policy text. Each
// socket hook function filters out sockets that are not checked, fills a tovari_addr_info and
// passes it through the address check for its family to tovari_inet_entry or tovari_unix_entry.
// These look up the operation's index in a table, build the request and repeat the entry check and
// supervisor call while the result is 1. The socket type serves as protocol number throughout, as
// index into the keyword and operation tables alike, so their rows must stay in step.
const char *const tovari_proto_keyword[6] = {" ", "stream", "dgram", "raw", " ", "seqpacket"};
// The position is the operation's number: it is the column in the tables below and the bit in an
// entry's perm.
const char *const tovari_socket_keyword[TOVARI_MAX_NETWORK_OPERATION] = {"bind", "listen", "connect", "send"};

/* Operation index by socket type and operation; 0: not checked. */
const u8 tovari_inet2mac[6][TOVARI_MAX_NETWORK_OPERATION] = {
	{0, 0, 0, 0},
	{TOVARI_MAC_NETWORK_INET_STREAM_BIND, TOVARI_MAC_NETWORK_INET_STREAM_LISTEN,
	 TOVARI_MAC_NETWORK_INET_STREAM_CONNECT, 0},
	{TOVARI_MAC_NETWORK_INET_DGRAM_BIND, 0, 0, TOVARI_MAC_NETWORK_INET_DGRAM_SEND},
	{TOVARI_MAC_NETWORK_INET_RAW_BIND, 0, 0, TOVARI_MAC_NETWORK_INET_RAW_SEND},
	{0, 0, 0, 0},
	{0, 0, 0, 0},
};

// Laid out like the table above, but here seqpacket has a row of operations and raw has none.
const u8 tovari_unix2mac[6][TOVARI_MAX_NETWORK_OPERATION] = {
	{0, 0, 0, 0},
	{TOVARI_MAC_NETWORK_UNIX_STREAM_BIND, TOVARI_MAC_NETWORK_UNIX_STREAM_LISTEN,
	 TOVARI_MAC_NETWORK_UNIX_STREAM_CONNECT, 0},
	{TOVARI_MAC_NETWORK_UNIX_DGRAM_BIND, 0, 0, TOVARI_MAC_NETWORK_UNIX_DGRAM_SEND},
	{0, 0, 0, 0},
	{0, 0, 0, 0},
	{TOVARI_MAC_NETWORK_UNIX_SEQPACKET_BIND, TOVARI_MAC_NETWORK_UNIX_SEQPACKET_LISTEN,
	 TOVARI_MAC_NETWORK_UNIX_SEQPACKET_CONNECT, 0},
};

// Reads one address or a range "min-max" into ptr, IPv4 or IPv6. For IPv4 only the first word of
// each end is written, so the caller must pass a zeroed union for later whole-array comparisons to
// hold.
bool tovari_parse_ipaddr_union(struct tovari_acl_param *param, struct tovari_ipaddr_union *ptr)
{
	u8 *const min = (u8 *)ptr->ip[0];
	u8 *const max = (u8 *)ptr->ip[1];
	char *address = tovari_read_token(param);
	const char *end;
	const int len = (int)strlen(address);

	if (!strchr(address, ':') && in4_pton(address, len, min, '-', &end) > 0) {
		ptr->is_ipv6 = false;
		// A single address becomes a range with equal ends, so matching needs no special case.
		if (!*end)
			ptr->ip[1][0] = ptr->ip[0][0];
		else if (*end++ != '-' || in4_pton(end, (int)strlen(end), max, '\0', &end) <= 0 || *end)
			return false;
		return true;
	}
	if (in6_pton(address, len, min, '-', &end) > 0) {
		ptr->is_ipv6 = true;
		if (!*end)
			memmove(max, min, 16);
		else if (*end++ != '-' || in6_pton(end, (int)strlen(end), max, '\0', &end) <= 0 || *end)
			return false;
		return true;
	}
	return false;
}

// Writes one address when both ends are equal, else "min-max", the forms tovari_parse_ipaddr_union
// reads back.
void tovari_print_ip(char *buf, const unsigned int size, const struct tovari_ipaddr_union *ptr)
{
	const bool same = !memcmp(ptr->ip[0], ptr->ip[1], ptr->is_ipv6 ? 16 : 4);

	if (ptr->is_ipv6) {
		if (same)
			snprintf(buf, size, "%pI6c", ptr->ip[0]);
		else
			snprintf(buf, size, "%pI6c-%pI6c", ptr->ip[0], ptr->ip[1]);
	} else {
		if (same)
			snprintf(buf, size, "%pI4", ptr->ip[0]);
		else
			snprintf(buf, size, "%pI4-%pI4", ptr->ip[0], ptr->ip[1]);
	}
}

} // extern "C"

// Turns a keyword into the socket type number: stream 1, dgram 2, raw 3, seqpacket 5. 0 stands for
// an unknown word, which the callers refuse.
static u8 tovari_parse_protocol(const char *protocol)
{
	for (u8 type = 0; type < 6; type++)
		if (!strcmp(protocol, tovari_proto_keyword[type]))
			return type;
	return 0;
}

// Collects the named operations as bits: bind and connect together give 1 | 4 = 5. 0 means none
// was recognised.
static u8 tovari_parse_operations(const char *operation)
{
	u8 perm = 0;

	for (u8 type = 0; type < TOVARI_MAX_NETWORK_OPERATION; type++)
		if (tovari_permstr(operation, tovari_socket_keyword[type]))
			perm |= (u8)(1 << type);
	return perm;
}

// perm is left out on purpose of the comparison: entries that differ in nothing else are the same
// entry, and their permissions get merged.
static bool tovari_same_inet_acl(const struct tovari_acl_info *a, const struct tovari_acl_info *b)
{
	const auto *p1 = container_of(a, struct tovari_inet_acl, head);
	const auto *p2 = container_of(b, struct tovari_inet_acl, head);

	return p1->protocol == p2->protocol && !memcmp(p1->address.ip, p2->address.ip, sizeof(p1->address.ip)) &&
	       p1->address.group == p2->address.group && p1->address.is_ipv6 == p2->address.is_ipv6 &&
	       p1->port.values[0] == p2->port.values[0] && p1->port.values[1] == p2->port.values[1] &&
	       p1->port.group == p2->port.group && p1->port.value_type[0] == p2->port.value_type[0] &&
	       p1->port.value_type[1] == p2->port.value_type[1];
}

static bool tovari_same_unix_acl(const struct tovari_acl_info *a, const struct tovari_acl_info *b)
{
	const auto *p1 = container_of(a, struct tovari_unix_acl, head);
	const auto *p2 = container_of(b, struct tovari_unix_acl, head);

	// Interned names and shared groups allow plain pointer comparison.
	return p1->protocol == p2->protocol && p1->name.filename == p2->name.filename &&
	       p1->name.group == p2->name.group;
}

// Adds b's permission bits to entry a, or takes them away on deletion, and returns true when none
// is left. Deleting connect (4) from 5 leaves 1 and returns false; deleting bind (1) after that
// leaves 0 and returns true.
template <typename T>
static bool tovari_merge_network_acl(struct tovari_acl_info *a, struct tovari_acl_info *b, bool is_delete)
{
	u8 &perm = container_of(a, T, head)->perm;
	const u8 bits = container_of(b, T, head)->perm;

	perm = is_delete ? (u8)(perm & ~bits) : (u8)(perm | bits);
	return !perm;
}

// Reads protocol, operations, address or "@" group, and port, in that order, since each call
// consumes the next token. The first return needs no cleanup because no reference has been taken
// yet.
extern "C" int tovari_write_inet_network(struct tovari_acl_param *param)
{
	struct tovari_inet_acl e = {};
	int error = -EINVAL;

	e.head.type = TOVARI_TYPE_INET_ACL;
	e.protocol = tovari_parse_protocol(tovari_read_token(param));
	e.perm = tovari_parse_operations(tovari_read_token(param));
	if (!e.protocol || !e.perm)
		return -EINVAL;
	if (param->data[0] == '@') {
		// Steps over the "@" so that tovari_get_group reads the bare name.
		param->data++;
		e.address.group = tovari_get_group(param, TOVARI_ADDRESS_GROUP);
		if (!e.address.group)
			return -ENOMEM;
	} else if (!tovari_parse_ipaddr_union(param, &e.address)) {
		goto out;
	}
	// Port numbers have 16 bits, so an upper bound beyond 65535 is an error.
	if (!tovari_parse_number_union(param, &e.port) || e.port.values[1] > 65535)
		goto out;
	error = tovari_update_domain(&e.head, sizeof(e), param, tovari_same_inet_acl,
				     tovari_merge_network_acl<struct tovari_inet_acl>);
out:
	// Reached on success too. e began zeroed, so a group that was never taken is null and ignored.
	tovari_put_group(e.address.group);
	tovari_put_number_union(&e.port);
	return error;
}

// Same scheme as for inet entries, with a name or group of names in place of address and port.
extern "C" int tovari_write_unix_network(struct tovari_acl_param *param)
{
	struct tovari_unix_acl e = {};
	int error;

	e.head.type = TOVARI_TYPE_UNIX_ACL;
	e.protocol = tovari_parse_protocol(tovari_read_token(param));
	e.perm = tovari_parse_operations(tovari_read_token(param));
	if (!e.protocol || !e.perm)
		return -EINVAL;
	if (!tovari_parse_name_union(param, &e.name)) {
		tovari_put_name_union(&e.name);
		return -EINVAL;
	}
	error = tovari_update_domain(&e.head, sizeof(e), param, tovari_same_unix_acl,
				     tovari_merge_network_acl<struct tovari_unix_acl>);
	tovari_put_name_union(&e.name);
	return error;
}

/* Checks. */

struct tovari_addr_info {
	// The socket's type, used as row in the operation tables.
	u8 protocol;
	u8 operation;
	struct {
		// In network byte order, as found in the socket address; tovari_inet_entry converts it.
		__be16 port;
		// Points into the caller's socket address instead of holding a copy, so that address must
		// outlive the check.
		const __be32 *address;
		bool is_ipv6;
	} inet;
	struct {
		const char *addr;
		// Length of the whole socket address, family field included; tovari_unix_entry subtracts
		// that field.
		unsigned int addr_len;
	} unix0;
};

static bool tovari_check_inet_acl(struct tovari_request_info *r, const struct tovari_acl_info *ptr)
{
	const auto *acl = container_of(ptr, struct tovari_inet_acl, head);
	const u8 size = r->param.inet_network.is_ipv6 ? 16 : 4;

	// The operation bit and port are tested first; the address is looked at only if both fit.
	if (!(acl->perm & (1 << r->param.inet_network.operation)) ||
	    !tovari_compare_number_union(r->param.inet_network.port, &acl->port))
		return false;
	if (acl->address.group)
		return tovari_address_matches_group(r->param.inet_network.is_ipv6, r->param.inet_network.address,
						    acl->address.group);
	// The family has to agree first, because size follows the request. Both bounds are inclusive,
	// and network byte order makes memcmp a numeric comparison.
	return acl->address.is_ipv6 == r->param.inet_network.is_ipv6 &&
	       memcmp(acl->address.ip[0], r->param.inet_network.address, size) <= 0 &&
	       memcmp(r->param.inet_network.address, acl->address.ip[1], size) <= 0;
}

static bool tovari_check_unix_acl(struct tovari_request_info *r, const struct tovari_acl_info *ptr)
{
	const auto *acl = container_of(ptr, struct tovari_unix_acl, head);

	return (acl->perm & (1 << r->param.unix_network.operation)) &&
	       tovari_compare_name_union(r->param.unix_network.address, &acl->name);
}

// Asks for a verdict on one IPv4 or IPv6 operation. The read lock is held from before the profile
// lookup until the last round, since entries and groups are walked in between.
static int tovari_inet_entry(const struct tovari_addr_info *address)
{
	const int idx = tovari_read_lock();
	struct tovari_request_info r;
	int error = 0;
	const u8 type = tovari_inet2mac[address->protocol][address->operation];

	// Type 0 marks a combination that is not checked, such as listen on a dgram socket; it and a
	// disabled profile leave error at 0.
	if (type && tovari_init_request_info(&r, nullptr, type) != TOVARI_CONFIG_DISABLED) {
		struct tovari_ipaddr_union ip = {};
		char buf[128];

		r.param_type = TOVARI_TYPE_INET_ACL;
		r.param.inet_network.protocol = address->protocol;
		r.param.inet_network.operation = address->operation;
		r.param.inet_network.is_ipv6 = address->inet.is_ipv6;
		r.param.inet_network.address = address->inet.address;
		r.param.inet_network.port = ntohs(address->inet.port);
		ip.is_ipv6 = address->inet.is_ipv6;
		// Both ends get the same address, so tovari_print_ip writes it once.
		memcpy(ip.ip[0], address->inet.address, ip.is_ipv6 ? 16 : 4);
		memcpy(ip.ip[1], address->inet.address, ip.is_ipv6 ? 16 : 4);
		tovari_print_ip(buf, sizeof(buf), &ip);
		const size_t len = strlen(buf);
		snprintf(buf + len, sizeof(buf) - len, " %u", r.param.inet_network.port);
		do {
			tovari_check_acl(&r, tovari_check_inet_acl);
			error = tovari_supervisor(&r, "network %s %s %s %s\n", "inet",
						  tovari_proto_keyword[address->protocol],
						  tovari_socket_keyword[address->operation], buf);
		} while (error == 1);
	}
	tovari_read_unlock(idx);
	return error;
}

// Picks address and port out of a socket address by family. The length is tested before each part
// is read; too short a length, or another family, returns 0 without a check.
static int tovari_check_inet_address(const struct sockaddr *addr, const unsigned int addr_len, const u16 port,
				     struct tovari_addr_info *address)
{
	if (addr_len < 2)
		return 0;
	switch (addr->sa_family) {
	case AF_INET6: {
		const struct sockaddr_in6 *sin6 = (const struct sockaddr_in6 *)addr;

		// 24 bytes reach just past the address: family 2, port 2, flow information 4, address 16.
		// The scope id behind it is not needed.
		if (addr_len < 24)
			return 0;
		address->inet.is_ipv6 = true;
		address->inet.address = (const __be32 *)sin6->sin6_addr.s6_addr;
		address->inet.port = sin6->sin6_port;
		break;
	}
	case AF_INET: {
		const struct sockaddr_in *sin4 = (const struct sockaddr_in *)addr;

		if (addr_len < 16)
			return 0;
		address->inet.is_ipv6 = false;
		address->inet.address = (const __be32 *)&sin4->sin_addr;
		address->inet.port = sin4->sin_port;
		break;
	}
	default:
		return 0;
	}
	// Raw sockets have no ports, so the IP protocol number takes that place: raw ICMP is matched
	// as port 1. htons matches the ntohs in tovari_inet_entry.
	if (address->protocol == SOCK_RAW)
		address->inet.port = htons(port);
	return tovari_inet_entry(address);
}

static int tovari_unix_entry(const struct tovari_addr_info *address)
{
	const int idx = tovari_read_lock();
	struct tovari_request_info r;
	int error = 0;
	const u8 type = tovari_unix2mac[address->protocol][address->operation];

	if (type && tovari_init_request_info(&r, nullptr, type) != TOVARI_CONFIG_DISABLED) {
		char *buf = (char *)address->unix0.addr;
		int len = (int)address->unix0.addr_len - (int)sizeof(sa_family_t);

		// Nothing beyond the family field means an unnamed socket, which gets a fixed word of 9
		// letters so that policy can name it.
		if (len <= 0) {
			buf = const_cast<char *>("anonymous");
			len = 9;
		} else if (buf[0]) {
			// A path name may lack a terminator, so the search is bounded by the given length. A
			// leading zero byte marks an abstract name, where zero bytes count; that keeps its
			// full length.
			len = (int)strnlen(buf, (size_t)len);
		}
		// From here buf is an allocated, encoded copy, freed after the loop. addr.name points into
		// it, so it must last through every round.
		buf = tovari_encode2(buf, len);
		if (buf) {
			struct tovari_path_info addr;

			addr.name = buf;
			tovari_fill_path_info(&addr);
			r.param_type = TOVARI_TYPE_UNIX_ACL;
			r.param.unix_network.protocol = address->protocol;
			r.param.unix_network.operation = address->operation;
			r.param.unix_network.address = &addr;
			do {
				tovari_check_acl(&r, tovari_check_unix_acl);
				error = tovari_supervisor(&r, "network %s %s %s %s\n", "unix",
							  tovari_proto_keyword[address->protocol],
							  tovari_socket_keyword[address->operation], addr.name);
			} while (error == 1);
			kfree(buf);
		} else {
			error = -ENOMEM;
		}
	}
	tovari_read_unlock(idx);
	return error;
}

// Requires at least the two bytes of the family field before reading it; an address of another
// family returns 0 without a check.
static int tovari_check_unix_address(struct sockaddr *addr, const unsigned int addr_len,
				     struct tovari_addr_info *address)
{
	if (addr_len < 2 || addr->sa_family != AF_UNIX)
		return 0;
	address->unix0.addr = ((struct sockaddr_un *)addr)->sun_path;
	address->unix0.addr_len = addr_len;
	return tovari_unix_entry(address);
}

/* Whether the socket's family and type are ones this module checks. */
static bool tovari_kernel_service_or_other(const struct socket *sock)
{
	// True means leave the socket alone. Kernel threads are exempt, whatever the socket.
	if (current->flags & PF_KTHREAD)
		return true;
	const int family = sock->sk->sk_family;
	// Besides choosing families, this keeps the type within 1 to 5, which makes it a valid index
	// for the six-row tables. Type 4 has no keyword and is passed over.
	return (family != PF_INET && family != PF_INET6 && family != PF_UNIX) || sock->type < 1 || sock->type > 5 ||
	       sock->type == 4;
}

extern "C" {

// Listening carries no address argument, so the socket is asked for its own.
int tovari_socket_listen_permission(struct socket *sock)
{
	struct tovari_addr_info address = {};
	struct sockaddr_storage addr;
	int addr_len;

	if (tovari_kernel_service_or_other(sock))
		return 0;
	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
		return 0;
	// The last argument 0 selects the local address rather than the peer's. The result is its
	// length, or a negative error that is passed on.
	addr_len = sock->ops->getname(sock, (struct sockaddr *)&addr, 0);
	if (addr_len < 0)
		return addr_len;
	address.protocol = (u8)sock->type;
	address.operation = TOVARI_NETWORK_LISTEN;
	if (sock->sk->sk_family == PF_UNIX)
		return tovari_check_unix_address((struct sockaddr *)&addr, (unsigned int)addr_len, &address);
	// Port 0 is never used: it would matter for raw sockets alone, and those have returned above.
	return tovari_check_inet_address((struct sockaddr *)&addr, (unsigned int)addr_len, 0, &address);
}

int tovari_socket_connect_permission(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	struct tovari_addr_info address = {};

	if (tovari_kernel_service_or_other(sock))
		return 0;
	switch (sock->type) {
	case SOCK_DGRAM:
	case SOCK_RAW:
		// Connecting a dgram or raw socket only sets where later messages go, so it is judged as a
		// send to that address.
		address.operation = TOVARI_NETWORK_SEND;
		break;
	case SOCK_STREAM:
	case SOCK_SEQPACKET:
		address.operation = TOVARI_NETWORK_CONNECT;
		break;
	default:
		return 0;
	}
	address.protocol = (u8)sock->type;
	if (sock->sk->sk_family == PF_UNIX)
		return tovari_check_unix_address(addr, (unsigned int)addr_len, &address);
	// The socket's protocol matters for raw sockets, where it replaces the port.
	return tovari_check_inet_address(addr, (unsigned int)addr_len, sock->sk->sk_protocol, &address);
}

// Binding is checked for every type that passes the filter, so the tables alone decide which
// combinations count.
int tovari_socket_bind_permission(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	struct tovari_addr_info address = {};

	if (tovari_kernel_service_or_other(sock))
		return 0;
	address.protocol = (u8)sock->type;
	address.operation = TOVARI_NETWORK_BIND;
	if (sock->sk->sk_family == PF_UNIX)
		return tovari_check_unix_address(addr, (unsigned int)addr_len, &address);
	return tovari_check_inet_address(addr, (unsigned int)addr_len, sock->sk->sk_protocol, &address);
}

int tovari_socket_sendmsg_permission(struct socket *sock, struct msghdr *msg, int)
{
	struct tovari_addr_info address = {};

	// Without a destination in the message there is no address to judge here; for a connected
	// socket, tovari_socket_connect_permission judged the peer as a send.
	if (!msg->msg_name || tovari_kernel_service_or_other(sock))
		return 0;
	// Stream and seqpacket sockets are checked when they connect, not for each message.
	if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW)
		return 0;
	address.protocol = (u8)sock->type;
	address.operation = TOVARI_NETWORK_SEND;
	if (sock->sk->sk_family == PF_UNIX)
		return tovari_check_unix_address((struct sockaddr *)msg->msg_name, (unsigned int)msg->msg_namelen,
						 &address);
	return tovari_check_inet_address((struct sockaddr *)msg->msg_name, (unsigned int)msg->msg_namelen,
					 sock->sk->sk_protocol, &address);
}

} // extern "C"
