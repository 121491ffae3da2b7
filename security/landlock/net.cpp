// Landlock's network rights: which TCP ports a restricted task may bind
// to or connect to. Only TCP sockets are checked.
#include <korvu/byteorder.h>
#include <korvu/errno.h>
#include <korvu/hvk_hooks.h>
#include <korvu/in.h>
#include <korvu/kernel.h>
#include <korvu/net.h>
#include <korvu/sock.h>
#include <korvu/socket.h>

#include "landlock.h"

// Checks TCP bind and connect calls against the domain of the calling task. Rules are keyed by
// port in network byte order, both when landlock_append_net_rule stores one and when a hook looks
// one up, so the two sides match without conversion. The two hooks differ only in the right they
// ask for; the shared check validates the address, reads its port and lets the layer masks decide.
static const struct access_masks any_net = {.fs = 0, .net = LANDLOCK_MASK_ACCESS_NET, .scope = 0};

extern "C" int landlock_append_net_rule(struct landlock_ruleset *const ruleset, const u16 port,
					access_mask_t access_rights)
{
	// The key takes the form a socket address carries: port 443 (0x01BB) is stored as 0xBB01 on a
	// little-endian machine.
	struct landlock_id id = {.key = {.data = (uintptr_t)htons(port)}, .type = LANDLOCK_KEY_NET_PORT};

	/* Rights the ruleset does not handle never restrict. */
	access_rights |= LANDLOCK_MASK_ACCESS_NET & ~landlock_get_net_access_mask(ruleset, 0);
	mutex_lock(&ruleset->lock);
	int err = landlock_insert_rule(ruleset, id, access_rights);
	mutex_unlock(&ruleset->lock);
	return err;
}

/* Offsets of the port and the IPv4 address in both address layouts. */
#define ADDR_PORT_OFFSET 2
#define ADDR_IN_ADDR_OFFSET 4
#define ADDR_IN_SIZE 16
// Family, port, flow information and address make 2 + 2 + 4 + 16 = 24 bytes; the scope id after
// them is not required.
#define ADDR_IN6_SIZE 24

static int current_check_access_socket(struct socket *const sock, struct sockaddr *const address,
				       const int addrlen, const access_mask_t access_request)
{
	layer_mask_t layer_masks[LANDLOCK_NUM_ACCESS_NET] = {};
	const struct landlock_ruleset *const dom = landlock_cred_domain(current_cred(), any_net);
	__be16 port;

	if (!dom)
		return 0;
	if (!sock->sk || !sk_is_tcp(sock->sk))
		return 0;
	if (addrlen < (int)sizeof(address->sa_family))
		return -EINVAL;

	switch (address->sa_family) {
	case AF_UNSPEC:
		/* Dissolving a connection is always allowed. */
		if (access_request == LANDLOCK_ACCESS_NET_CONNECT_TCP)
			return 0;
		if (sock->sk->sk_family == AF_INET) {
			if (addrlen < ADDR_IN_SIZE)
				return -EINVAL;
			u32 addr;
			memcpy(&addr, reinterpret_cast<const char *>(address) + ADDR_IN_ADDR_OFFSET, sizeof(addr));
			// With the wildcard address, an unspecified family on an IPv4 socket counts as
			// AF_INET, so its port still goes through the rules below.
			if (addr != 0) /* 0.0.0.0 */
				return -EAFNOSUPPORT;
			break;
		}
		if (addrlen < ADDR_IN6_SIZE)
			return -EINVAL;
		return -EAFNOSUPPORT;
	case AF_INET:
		if (addrlen < ADDR_IN_SIZE)
			return -EINVAL;
		if (sock->sk->sk_family != AF_INET)
			return -EINVAL;
		break;
	case AF_INET6:
		if (addrlen < ADDR_IN6_SIZE)
			return -EINVAL;
		if (sock->sk->sk_family != AF_INET6)
			return -EINVAL;
		break;
	default:
		// Other families carry no TCP port to look up.
		return 0;
	}
	memcpy(&port, reinterpret_cast<const char *>(address) + ADDR_PORT_OFFSET, sizeof(port));

	/* Port 0 is an ordinary key: binding to it needs its own rule. */
	struct landlock_id id = {.key = {.data = (uintptr_t)port}, .type = LANDLOCK_KEY_NET_PORT};
	const struct landlock_rule *rule = landlock_find_rule(dom, id);
	// When no layer handles the right, handled is 0 and landlock_unmask_layers grants the access
	// even if rule is null.
	access_mask_t handled = landlock_init_layer_masks(dom, access_request, &layer_masks, LANDLOCK_KEY_NET_PORT);
	if (landlock_unmask_layers(rule, handled, &layer_masks, ARRAY_SIZE(layer_masks)))
		return 0;
	return -EACCES;
}

static int hook_socket_bind(struct socket *const sock, struct sockaddr *const address, const int addrlen)
{
	return current_check_access_socket(sock, address, addrlen, LANDLOCK_ACCESS_NET_BIND_TCP);
}

static int hook_socket_connect(struct socket *const sock, struct sockaddr *const address, const int addrlen)
{
	return current_check_access_socket(sock, address, addrlen, LANDLOCK_ACCESS_NET_CONNECT_TCP);
}

static struct security_hook_list landlock_net_hooks[] = {
	HVK_HOOK_INIT(socket_bind, hook_socket_bind),
	HVK_HOOK_INIT(socket_connect, hook_socket_connect),
};

extern "C" void landlock_add_net_hooks(void)
{
	security_add_hooks(landlock_net_hooks, ARRAY_SIZE(landlock_net_hooks), &landlock_hvkid);
}
