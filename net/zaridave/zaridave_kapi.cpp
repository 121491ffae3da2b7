// Labelled networking's face to the security modules: label a socket, a
// connection, a request or an outgoing packet by the protocol its
// domain's mapping names, read a socket's or a received packet's label,
// report a refused packet and cache a prepared label; the in-kernel
// configuration calls; and the start-up that brings the tables and the
// netlink families up. The mapping lookup and the protocol call share one
// RCU read section, so a mapping removed meanwhile stays valid.
#include <korvu/calipso.h>
#include <korvu/cipso_ipv4.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/ip.h>
#include <korvu/ipv6.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/request_sock.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/zaridave.h>
#include <korvu/zaridave_domainhash.h>
#include <korvu/zaridave_mgmt.h>
#include <korvu/zaridave_unlabeled.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/socket.h>

namespace {

// Turns labelling requests into calls on CIPSO for IPv4 or CALIPSO for IPv6. The labelling calls
// look up the domain's mapping, by destination where there is one, and act on its protocol inside
// one RCU read section. Reading a label needs no mapping: it tries the packet's option and then
// the unlabelled tables. The configuration calls build a mapping, hand it to the domain table and
// settle who owns the mapping and the DOI reference. netlbl_init sets up the tables these calls
// rely on.
u16 netlbl_req_family(const struct request_sock *req) { return (u16)req->rsk_ops->family; }

/* Builds and adds a mapping of one protocol for a domain, with one network
 * when addr and mask are both given. The DOI reference (or NULL) passes to
 * the mapping on success and stays the caller's on failure. */
int netlbl_cfg_map_add(const char *domain, u16 family, u32 type, void *doi, const void *addr, const void *mask,
		       struct netlbl_audit *audit_info)
{
	// Address and mask must come together; one without the other is refused before anything is
	// allocated.
	if (!addr != !mask)
		return -EINVAL;
	auto *entry = (struct netlbl_dom_map *)kzalloc(sizeof(struct netlbl_dom_map), GFP_ATOMIC);
	if (!entry)
		return -ENOMEM;
	if (domain) {
		entry->domain = kstrdup(domain, GFP_ATOMIC);
		if (!entry->domain)
			goto nomem;
	}
	entry->family = family;
	if (!addr) {
		entry->def.type = type;
		// This one store serves CALIPSO too, whose DOI the table's validation reads as
		// def.calipso, so the DOI pointers in def have to share storage.
		entry->def.cipso = (struct cipso_v4_doi *)doi;
	} else {
		auto *sel = (struct netlbl_domaddr_map *)kzalloc(sizeof(struct netlbl_domaddr_map), GFP_ATOMIC);
		if (!sel)
			goto nomem;
		// Zeroed list heads can't be walked, and both validation and the free path walk both
		// lists, so the two are initialised before the selector is attached to the entry.
		INIT_LIST_HEAD(&sel->list4);
		INIT_LIST_HEAD(&sel->list6);
		entry->def.type = NLBL_PROTO_ADDRSELECT;
		entry->def.addrsel = sel;
		int ret;
		if (family == AF_INET) {
			auto *m4 = (struct netlbl_domaddr4_map *)kzalloc(sizeof(struct netlbl_domaddr4_map), GFP_ATOMIC);
			if (!m4)
				goto nomem;
			const __be32 m = ((const struct in_addr *)mask)->s_addr;
			m4->list.addr = ((const struct in_addr *)addr)->s_addr & m;
			m4->list.mask = m;
			m4->list.valid = 1;
			m4->def.type = type;
			m4->def.cipso = (struct cipso_v4_doi *)doi;
			ret = netlbl_af4list_add(&m4->list, &sel->list4);
			// A network that failed to go on the list is not reached through the selector, so it
			// is freed here and the rest with the entry below.
			if (ret)
				kfree(m4);
		} else if (family == AF_INET6) {
			auto *m6 = (struct netlbl_domaddr6_map *)kzalloc(sizeof(struct netlbl_domaddr6_map), GFP_ATOMIC);
			if (!m6)
				goto nomem;
			const auto *a = (const struct in6_addr *)addr;
			const auto *m = (const struct in6_addr *)mask;
			// The same masking as for IPv4, done on the four 32-bit words of the address.
			for (int i = 0; i < 4; i++)
				m6->list.addr.s6_addr32[i] = a->s6_addr32[i] & m->s6_addr32[i];
			m6->list.mask = *m;
			m6->list.valid = 1;
			m6->def.type = type;
			m6->def.calipso = (struct calipso_doi *)doi;
			ret = netlbl_af6list_add(&m6->list, &sel->list6);
			if (ret)
				kfree(m6);
		} else {
			ret = -ENOMEM;
		}
		if (ret) {
			netlbl_domhsh_free_unlinked(entry);
			return ret;
		}
	}
	{
		int ret = netlbl_domhsh_add(entry, audit_info);
		// A failed add leaves the entry here to be freed. After a successful one it may already
		// have been merged and freed, so it is not touched again.
		if (ret)
			netlbl_domhsh_free_unlinked(entry);
		return ret;
	}
// Copes with an entry at any stage, with or without a name, selector or networks, and leaves the
// DOI reference to the caller.
nomem:
	netlbl_domhsh_free_unlinked(entry);
	return -ENOMEM;
}

} // namespace

extern "C" {

// Reads the count without a lock, so the answer may have changed by the time the caller acts on
// it.
int netlbl_enabled(void) { return atomic_read(&zaridave_mgmt_protocount) > 0; }

// Labels a socket before any destination is known, so the lookup goes by domain and family alone.
int netlbl_sock_setattr(struct sock *sk, u16 family, const struct netlbl_hvk_secattr *secattr, bool sk_locked)
{
	int ret;

	rcu_read_lock();
	struct netlbl_dom_map *dom = netlbl_domhsh_getentry(secattr->domain, family);
	if (!dom) {
		ret = -ENOENT;
		goto out;
	}
	switch (family) {
	case AF_INET:
		switch (dom->def.type) {
		case NLBL_PROTO_ADDRSELECT:
			// The protocol depends on the destination here, so no label can be chosen yet;
			// netlbl_conn_setattr picks one once the address is known.
			ret = -EDESTADDRREQ;
			break;
		case NLBL_PROTO_CIPSOV4:
			ret = cipso_v4_sock_setattr(sk, dom->def.cipso, secattr, sk_locked);
			break;
		case NLBL_PROTO_UNLABELED:
			// Unlabelled leaves the socket as it is; unlike the connection path, this does not
			// strip an existing label.
			ret = 0;
			break;
		default:
			ret = -ENOENT;
		}
		break;
	case AF_INET6:
		switch (dom->def.type) {
		case NLBL_PROTO_ADDRSELECT:
			ret = -EDESTADDRREQ;
			break;
		case NLBL_PROTO_CALIPSO:
			ret = calipso_sock_setattr(sk, dom->def.calipso, secattr);
			break;
		case NLBL_PROTO_UNLABELED:
			ret = 0;
			break;
		default:
			ret = -ENOENT;
		}
		break;
	default:
		ret = -EPROTONOSUPPORT;
	}
out:
	rcu_read_unlock();
	return ret;
}

// Goes by the socket's own family, not by that of an address it connects to, and does nothing for
// other families.
void netlbl_sock_delattr(struct sock *sk)
{
	switch (sk->sk_family) {
	case AF_INET:
		cipso_v4_sock_delattr(sk);
		break;
	case AF_INET6:
		calipso_sock_delattr(sk);
		break;
	}
}

int netlbl_sock_getattr(struct sock *sk, struct netlbl_hvk_secattr *secattr)
{
	switch (sk->sk_family) {
	case AF_INET:
		return cipso_v4_sock_getattr(sk, secattr);
	case AF_INET6:
		return calipso_sock_getattr(sk, secattr);
	default:
		return -EPROTONOSUPPORT;
	}
}

// The destination address picks the mapping, so an address mapping, for which netlbl_sock_setattr
// returns -EDESTADDRREQ, is settled here.
int netlbl_conn_setattr(struct sock *sk, struct sockaddr *addr, const struct netlbl_hvk_secattr *secattr)
{
	int ret;
	struct netlbl_dommap_def *entry;

	rcu_read_lock();
	switch (addr->sa_family) {
	case AF_INET:
		entry = netlbl_domhsh_getentry_af4(secattr->domain, ((struct sockaddr_in *)addr)->sin_addr.s_addr);
		if (!entry) {
			ret = -ENOENT;
			break;
		}
		switch (entry->type) {
		case NLBL_PROTO_CIPSOV4:
			ret = cipso_v4_sock_setattr(sk, entry->cipso, secattr, netlbl_sk_lock_check(sk));
			break;
		case NLBL_PROTO_UNLABELED:
			// An earlier connection or the socket's own labelling may have left an option behind,
			// which must not go out to an unlabelled destination.
			netlbl_sock_delattr(sk);
			ret = 0;
			break;
		default:
			ret = -ENOENT;
		}
		break;
	case AF_INET6:
		// An IPv6 destination needs an IPv6 socket. The reverse is not refused: the AF_INET case
		// above takes sockets of either family.
		if (sk->sk_family != AF_INET6) {
			ret = -EAFNOSUPPORT;
			break;
		}
		entry = netlbl_domhsh_getentry_af6(secattr->domain, &((struct sockaddr_in6 *)addr)->sin6_addr);
		if (!entry) {
			ret = -ENOENT;
			break;
		}
		switch (entry->type) {
		case NLBL_PROTO_CALIPSO:
			ret = calipso_sock_setattr(sk, entry->calipso, secattr);
			break;
		case NLBL_PROTO_UNLABELED:
			netlbl_sock_delattr(sk);
			ret = 0;
			break;
		default:
			ret = -ENOENT;
		}
		break;
	default:
		ret = -EPROTONOSUPPORT;
	}
	rcu_read_unlock();
	return ret;
}

// Labels a connection request by the peer's address, with the same choices as netlbl_conn_setattr.
int netlbl_req_setattr(struct request_sock *req, const struct netlbl_hvk_secattr *secattr)
{
	int ret;
	struct netlbl_dommap_def *entry;

	rcu_read_lock();
	switch (netlbl_req_family(req)) {
	case AF_INET:
		entry = netlbl_domhsh_getentry_af4(secattr->domain, inet_rsk(req)->ir_rmt_addr);
		if (!entry) {
			ret = -ENOENT;
			break;
		}
		switch (entry->type) {
		case NLBL_PROTO_CIPSOV4:
			ret = cipso_v4_req_setattr(req, entry->cipso, secattr);
			break;
		case NLBL_PROTO_UNLABELED:
			netlbl_req_delattr(req);
			ret = 0;
			break;
		default:
			ret = -ENOENT;
		}
		break;
	case AF_INET6: {
		struct in6_addr peer;
		// The lookup wants a struct in6_addr, so the peer's address is copied into a local one.
		memcpy(&peer, req->__req_common.skc_v6_daddr, sizeof(peer));
		entry = netlbl_domhsh_getentry_af6(secattr->domain, &peer);
		if (!entry) {
			ret = -ENOENT;
			break;
		}
		switch (entry->type) {
		case NLBL_PROTO_CALIPSO:
			ret = calipso_req_setattr(req, entry->calipso, secattr);
			break;
		case NLBL_PROTO_UNLABELED:
			netlbl_req_delattr(req);
			ret = 0;
			break;
		default:
			ret = -ENOENT;
		}
		break;
	}
	default:
		ret = -EPROTONOSUPPORT;
	}
	rcu_read_unlock();
	return ret;
}

void netlbl_req_delattr(struct request_sock *req)
{
	switch (netlbl_req_family(req)) {
	case AF_INET:
		cipso_v4_req_delattr(req);
		break;
	case AF_INET6:
		calipso_req_delattr(req);
		break;
	}
}

/* The lock-state check is compiled out: callers are trusted to hold the
 * socket lock. */
bool netlbl_sk_lock_check(struct sock *sk)
{
	(void)sk;
	return true;
}

// Picks the mapping by the destination in the packet's IP header, so that header must already be
// in place and match the family passed in.
int netlbl_skbuff_setattr(struct sk_buff *skb, u16 family, const struct netlbl_hvk_secattr *secattr)
{
	int ret;
	struct netlbl_dommap_def *entry;

	rcu_read_lock();
	switch (family) {
	case AF_INET:
		entry = netlbl_domhsh_getentry_af4(secattr->domain, ip_hdr(skb)->daddr);
		if (!entry) {
			ret = -ENOENT;
			break;
		}
		switch (entry->type) {
		case NLBL_PROTO_CIPSOV4:
			ret = cipso_v4_skbuff_setattr(skb, entry->cipso, secattr);
			break;
		case NLBL_PROTO_UNLABELED:
			ret = cipso_v4_skbuff_delattr(skb);
			// Stripping a label changes the packet and can fail, so its result is passed on,
			// whereas the socket and request paths return 0.
			break;
		default:
			ret = -ENOENT;
		}
		break;
	case AF_INET6:
		entry = netlbl_domhsh_getentry_af6(secattr->domain, &ipv6_hdr(skb)->daddr);
		if (!entry) {
			ret = -ENOENT;
			break;
		}
		switch (entry->type) {
		case NLBL_PROTO_CALIPSO:
			ret = calipso_skbuff_setattr(skb, entry->calipso, secattr);
			break;
		case NLBL_PROTO_UNLABELED:
			ret = calipso_skbuff_delattr(skb);
			break;
		default:
			ret = -ENOENT;
		}
		break;
	default:
		ret = -EPROTONOSUPPORT;
	}
	rcu_read_unlock();
	return ret;
}

// The packet's own option comes first. If it is absent or can't be turned into attributes, the
// unlabelled lookup decides instead.
int netlbl_skbuff_getattr(const struct sk_buff *skb, u16 family, struct netlbl_hvk_secattr *secattr)
{
	unsigned char *ptr;

	switch (family) {
	case AF_INET:
		ptr = cipso_v4_optptr(skb);
		if (ptr && cipso_v4_getattr(ptr, secattr) == 0)
			return 0;
		break;
	case AF_INET6:
		ptr = calipso_optptr(skb);
		if (ptr && calipso_getattr(ptr, secattr) == 0)
			return 0;
		break;
	}
	return netlbl_unlabel_getattr(skb, family, secattr);
}

// Only IPv4 packets that carry a CIPSO option are reported; for anything else this does nothing.
void netlbl_skbuff_err(struct sk_buff *skb, u16 family, int error, int gateway)
{
	if (family == AF_INET && cipso_v4_optptr(skb))
		cipso_v4_error(skb, error, gateway);
}

int netlbl_cache_add(const struct sk_buff *skb, u16 family, const struct netlbl_hvk_secattr *secattr)
{
	unsigned char *ptr;

	// Without the cache flag the attributes hold nothing to store, and the caller gets the same
	// -ENOMSG as for a packet without an option.
	if (!(secattr->flags & NLBL_SECATTR_F_CACHE))
		return -ENOMSG;
	switch (family) {
	case AF_INET:
		ptr = cipso_v4_optptr(skb);
		if (ptr)
			return cipso_v4_cache_add(ptr, secattr);
		break;
	case AF_INET6:
		ptr = calipso_optptr(skb);
		if (ptr)
			return calipso_cache_add(ptr, secattr);
		break;
	}
	return -ENOMSG;
}

// Empties both protocol caches, so attributes cached before the call are not used for packets that
// come later.
void netlbl_cache_invalidate(void)
{
	cipso_v4_cache_invalidate();
	calipso_cache_invalidate();
}

// With neither address nor mask the whole mapping goes; with both, just that network, and the
// mapping too if it was the last one. Giving only one of them is an error. A null domain means the
// default mapping.
int netlbl_cfg_map_del(const char *domain, u16 family, const void *addr, const void *mask,
		       struct netlbl_audit *audit_info)
{
	if (!addr && !mask)
		return netlbl_domhsh_remove(domain, family, audit_info);
	if (!addr || !mask)
		return -EINVAL;
	switch (family) {
	case AF_INET:
		return netlbl_domhsh_remove_af4(domain, (const struct in_addr *)addr, (const struct in_addr *)mask,
						audit_info);
	case AF_INET6:
		return netlbl_domhsh_remove_af6(domain, (const struct in6_addr *)addr,
						(const struct in6_addr *)mask, audit_info);
	default:
		return -EPFNOSUPPORT;
	}
}

// An unlabelled mapping carries no DOI, so null is passed and there is no reference to give back
// on failure.
int netlbl_cfg_unlbl_map_add(const char *domain, u16 family, const void *addr, const void *mask,
			     struct netlbl_audit *audit_info)
{
	return netlbl_cfg_map_add(domain, family, NLBL_PROTO_UNLABELED, nullptr, addr, mask, audit_info);
}

// The length also tells the static label table which family it is given: 4 bytes for IPv4 and 16
// for IPv6. Zero marks a family that the callers refuse.
static u32 netlbl_cfg_addr_len(u16 family)
{
	return family == AF_INET ? sizeof(struct in_addr) : family == AF_INET6 ? sizeof(struct in6_addr) : 0;
}

int netlbl_cfg_unlbl_static_add(struct net *net, const char *dev_name, const void *addr, const void *mask,
				u16 family, u32 secid, struct netlbl_audit *audit_info)
{
	const u32 len = netlbl_cfg_addr_len(family);

	if (!len)
		return -EPFNOSUPPORT;
	return netlbl_unlhsh_add(net, dev_name, addr, mask, len, secid, audit_info);
}

int netlbl_cfg_unlbl_static_del(struct net *net, const char *dev_name, const void *addr, const void *mask,
				u16 family, struct netlbl_audit *audit_info)
{
	const u32 len = netlbl_cfg_addr_len(family);

	if (!len)
		return -EPFNOSUPPORT;
	return netlbl_unlhsh_remove(net, dev_name, addr, mask, len, audit_info);
}

int netlbl_cfg_cipsov4_add(struct cipso_v4_doi *doi_def, struct netlbl_audit *audit_info)
{
	return cipso_v4_doi_add(doi_def, audit_info);
}

void netlbl_cfg_cipsov4_del(u32 doi, struct netlbl_audit *audit_info) { cipso_v4_doi_remove(doi, audit_info); }

// Looks up the DOI first, which takes a reference that the new mapping then holds for as long as
// it exists.
int netlbl_cfg_cipsov4_map_add(u32 doi, const char *domain, const struct in_addr *addr, const struct in_addr *mask,
			       struct netlbl_audit *audit_info)
{
	struct cipso_v4_doi *doi_def = cipso_v4_doi_getdef(doi);

	if (!doi_def)
		return -ENOENT;
	int ret = netlbl_cfg_map_add(domain, AF_INET, NLBL_PROTO_CIPSOV4, doi_def, addr, mask, audit_info);
	// A failed add frees the mapping but not its DOI reference, so it is returned here. On success
	// it must be kept, because removing the mapping or network drops it.
	if (ret)
		cipso_v4_doi_putdef(doi_def);
	return ret;
}

int netlbl_cfg_calipso_add(struct calipso_doi *doi_def, struct netlbl_audit *audit_info)
{
	return calipso_doi_add(doi_def, audit_info);
}

void netlbl_cfg_calipso_del(u32 doi, struct netlbl_audit *audit_info) { calipso_doi_remove(doi, audit_info); }

// The reference is handled as for CIPSO: the mapping keeps it on success and it is dropped here on
// failure.
int netlbl_cfg_calipso_map_add(u32 doi, const char *domain, const struct in6_addr *addr,
			       const struct in6_addr *mask, struct netlbl_audit *audit_info)
{
	struct calipso_doi *doi_def = calipso_doi_getdef(doi);

	if (!doi_def)
		return -ENOENT;
	int ret = netlbl_cfg_map_add(domain, AF_INET6, NLBL_PROTO_CALIPSO, doi_def, addr, mask, audit_info);
	if (ret)
		calipso_doi_putdef(doi_def);
	return ret;
}

// Each step runs only if the ones before it succeeded, and a failure stops the boot with a panic,
// so the system never runs without its labelling tables.
int netlbl_init(void)
{
	pr_info("ZarIdave: Initializing\n");
	pr_info("ZarIdave:  domain hash size = %u\n", 1U << NETLBL_DOMHSH_BITSIZE);
	pr_info("ZarIdave:  protocols = UNLABELED CIPSOv4 CALIPSO\n");

	// The tables come before the netlink families, so that a request from user space can't arrive
	// ahead of the tables it works on. The argument is the exponent whose power of two is printed
	// above.
	int ret = netlbl_domhsh_init(NETLBL_DOMHSH_BITSIZE);
	if (ret == 0)
		ret = netlbl_unlabel_init(NETLBL_UNLHSH_BITSIZE);
	if (ret == 0)
		ret = netlbl_netlink_init();
	// Comes last because the default configuration is written into the tables set up by the steps
	// before it.
	if (ret == 0)
		ret = netlbl_unlabel_defconf();
	if (ret != 0)
		panic("ZarIdave: failed to initialize properly (%d)\n", ret);
	pr_info("ZarIdave:  unlabeled traffic allowed by default\n");
	return 0;
}

} // extern "C"

/* After every plain subsystem initcall, the CIPSO cache's among them. */
subsys_initcall_sync(netlbl_init);
