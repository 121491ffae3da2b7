// Sockets' classes and netlink messages' permissions, on the host: the
// class a new socket gets from its family, type and protocol with the
// extended classes off and on, and the permission each netlink message
// type needs in the classes that have a table.
#include <gtest/gtest.h>

#include <korvu/errno.h>

#include "../include/classmap.h"
#include "../include/flask.h"
#include "../include/netlink.h"
#include "../include/objsec.h"
#include "../include/security.h"

namespace {

// Class values start at 1, so 0 is caught before it would index entry -1.
const char *class_name(u16 cls)
{
	return cls ? secclass_map[cls - 1].name : "(none)";
}

TEST(SocketClasses, FamilyTypeAndProtocolChooseTheClass)
{
	const struct {
		// In families 2 and 10, types 1 and 5 give tcp_socket for protocols 0, 6 and 262, and type
		// 2 gives udp_socket for 0 and 17; the other protocols listed with these types fall back
		// to rawip_socket, some of them only while the extended classes are off.
		int family, type, protocol;
		// The names differ where an extended class splits a broader one: 2/1/132 is rawip_socket,
		// then sctp_socket, and 3/2/0 is socket, then ax25_socket. Family 46 has no class of its
		// own and is socket both times. In family 16 the protocol chooses, and 1, 13 and 22 are
		// left with netlink_socket.
		const char *plain, *extended;
	} cases[] = {
		{1, 1, 0, "unix_stream_socket", "unix_stream_socket"},
		{1, 5, 0, "unix_stream_socket", "unix_stream_socket"},
		{1, 2, 0, "unix_dgram_socket", "unix_dgram_socket"},
		{1, 3, 0, "unix_dgram_socket", "unix_dgram_socket"},
		{1, 4, 0, "socket", "socket"},
		{2, 1, 0, "tcp_socket", "tcp_socket"},
		{10, 1, 6, "tcp_socket", "tcp_socket"},
		{2, 5, 262, "tcp_socket", "tcp_socket"},
		{2, 1, 132, "rawip_socket", "sctp_socket"},
		{10, 5, 132, "rawip_socket", "sctp_socket"},
		{2, 1, 17, "rawip_socket", "rawip_socket"},
		{2, 2, 0, "udp_socket", "udp_socket"},
		{10, 2, 17, "udp_socket", "udp_socket"},
		{2, 2, 1, "rawip_socket", "icmp_socket"},
		{10, 2, 58, "rawip_socket", "icmp_socket"},
		{2, 2, 6, "rawip_socket", "rawip_socket"},
		{2, 6, 0, "dccp_socket", "dccp_socket"},
		{2, 3, 255, "rawip_socket", "rawip_socket"},
		{16, 3, 0, "netlink_route_socket", "netlink_route_socket"},
		{16, 3, 4, "netlink_tcpdiag_socket", "netlink_tcpdiag_socket"},
		{16, 3, 7, "netlink_sekorvu_socket", "netlink_sekorvu_socket"},
		{16, 3, 9, "netlink_audit_socket", "netlink_audit_socket"},
		{16, 3, 15, "netlink_kobject_uevent_socket", "netlink_kobject_uevent_socket"},
		{16, 3, 16, "netlink_generic_socket", "netlink_generic_socket"},
		{16, 3, 21, "netlink_crypto_socket", "netlink_crypto_socket"},
		{16, 3, 1, "netlink_socket", "netlink_socket"},
		{16, 3, 13, "netlink_socket", "netlink_socket"},
		{16, 3, 22, "netlink_socket", "netlink_socket"},
		{17, 3, 0, "packet_socket", "packet_socket"},
		{15, 3, 2, "key_socket", "key_socket"},
		{5, 2, 0, "appletalk_socket", "appletalk_socket"},
		{3, 2, 0, "socket", "ax25_socket"},
		{29, 3, 1, "socket", "can_socket"},
		{40, 1, 0, "socket", "vsock_socket"},
		{44, 3, 0, "socket", "xdp_socket"},
		{45, 2, 0, "socket", "mctp_socket"},
		{46, 2, 0, "socket", "socket"},
		{7, 2, 0, "socket", "socket"},
	};
	for (bool ext : {false, true}) {
		sekorvu_state.policycap[POLICYDB_CAP_EXTSOCKCLASS] = ext;
		for (auto &c : cases)
			EXPECT_STREQ(class_name(socket_type_to_security_class(c.family, c.type, c.protocol)),
				     ext ? c.extended : c.plain)
				<< c.family << "/" << c.type << "/" << c.protocol << (ext ? " extended" : "");
	}
	// The state is shared by the whole program, so the flag goes back to off for the tests that
	// follow.
	sekorvu_state.policycap[POLICYDB_CAP_EXTSOCKCLASS] = false;
}

TEST(NetlinkMessages, EachTypeNeedsItsPermission)
{
	// Turns a permission mask into its name by looking for the one bit set. A mask of 0 or of
	// several bits matches no i and gives a text that equals no permission, so the row fails with
	// a readable value.
	auto perm_name = [](u16 cls, u32 perm) -> std::string {
		for (int i = 0; i < 32; i++)
			if (perm == 1u << i)
				return secclass_map[cls - 1].perms[i] ? secclass_map[cls - 1].perms[i] : "(none)";
		return "(not one bit)";
	};
	const struct {
		u16 cls, type;
		// -EINVAL means the class has a table but the type is not in it; -ENOENT means the class
		// has no table, as for tcp_socket. Several rows sit at the edge of a range: route type 122
		// is accepted and 123 refused, audit type 2999 needs nlmsg_relay and 3000 is refused.
		int rc;
		const char *perm;
	} cases[] = {
		{SECCLASS_NETLINK_ROUTE_SOCKET, 18, 0, "nlmsg_read"},	/* get link */
		{SECCLASS_NETLINK_ROUTE_SOCKET, 24, 0, "nlmsg_write"},	/* new route */
		{SECCLASS_NETLINK_ROUTE_SOCKET, 89, 0, "nlmsg_read"},	/* delete namespace id */
		{SECCLASS_NETLINK_ROUTE_SOCKET, 122, 0, "nlmsg_read"},
		{SECCLASS_NETLINK_ROUTE_SOCKET, 121, 0, "nlmsg_write"},
		{SECCLASS_NETLINK_ROUTE_SOCKET, 64, -EINVAL, nullptr},
		{SECCLASS_NETLINK_ROUTE_SOCKET, 110, -EINVAL, nullptr},
		{SECCLASS_NETLINK_ROUTE_SOCKET, 123, -EINVAL, nullptr},
		{SECCLASS_NETLINK_TCPDIAG_SOCKET, 20, 0, "nlmsg_read"},
		{SECCLASS_NETLINK_TCPDIAG_SOCKET, 21, 0, "nlmsg_write"},
		{SECCLASS_NETLINK_TCPDIAG_SOCKET, 22, -EINVAL, nullptr},
		{SECCLASS_NETLINK_XFRM_SOCKET, 16, 0, "nlmsg_write"},
		{SECCLASS_NETLINK_XFRM_SOCKET, 40, 0, "nlmsg_read"},
		{SECCLASS_NETLINK_XFRM_SOCKET, 39, 0, "nlmsg_write"},
		{SECCLASS_NETLINK_XFRM_SOCKET, 41, -EINVAL, nullptr},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1000, 0, "nlmsg_read"},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1002, 0, "nlmsg_readpriv"},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1017, 0, "nlmsg_tty_audit"},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1100, 0, "nlmsg_relay"},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1150, 0, "nlmsg_relay"},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 2999, 0, "nlmsg_relay"},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1200, -EINVAL, nullptr},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 3000, -EINVAL, nullptr},
		{SECCLASS_NETLINK_GENERIC_SOCKET, 16, -ENOENT, nullptr},
		{SECCLASS_TCP_SOCKET, 18, -ENOENT, nullptr},
	};
	for (auto &c : cases) {
		u32 perm = 0;
		EXPECT_EQ(sekorvu_nlmsg_lookup(c.cls, c.type, &perm), c.rc) << class_name(c.cls) << " " << c.type;
		// A refused type has no permission to compare, so perm is looked at only for rows that
		// name one.
		if (c.perm)
			EXPECT_EQ(perm_name(c.cls, perm), c.perm) << class_name(c.cls) << " " << c.type;
	}
}

} // namespace
