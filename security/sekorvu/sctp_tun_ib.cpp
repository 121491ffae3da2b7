// Labels beyond plain sockets: SCTP associations (several peers on one
// socket, peeled-off sockets, address lists given by options), MPTCP
// subflows, TUN/TAP queues and InfiniBand partition keys and end ports.
//
// The SCTP hooks run with the socket locked, the TUN and InfiniBand ones
// in process context; the records they change belong to the object the
// caller holds.
#include <korvu/errno.h>
#include <korvu/hvk_audit.h>
#include <korvu/hvk_hooks.h>
#include <korvu/in.h>
#include <korvu/ip.h>
#include <korvu/sctp.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in6.h>

#include "include/avc.h"
#include "include/netcache.h"
#include "include/netlabel.h"
#include "include/objsec.h"
#include "include/security.h"

namespace {

/* Option names of the address-list calls: bind options first, then the
 * connect ones (the address-parameter codes as they read in host order). */
constexpr int kSctpSetPeerPrimaryAddr = 5;
constexpr int kSctpPrimaryAddr = 6;
constexpr int kSctpBindxAdd = 100;
constexpr int kSctpConnectx = 110;
constexpr int kSctpParamAddIp = 0x01C0;
constexpr int kSctpParamSetPrimary = 0x04C0;
constexpr int kSctpSendmsgConnect = 126;

/* Entry sizes of the packed list: a socket address of each family. */
constexpr int kEntryInet = 16;
constexpr int kEntryInet6 = 28;

/* Association hooks have nothing to do while SCTP sockets share the
 * generic socket class. */
bool sctp_classes_apart(void) { return sekorvu_state.policycap[POLICYDB_CAP_EXTSOCKCLASS]; }

/* A new association gets its peer's label; the socket's first sets the
 * peer label user space reads, and a later one from another peer must be
 * allowed to join the socket. */
int sekorvu_sctp_process_new_assoc(struct sctp_association *asoc, struct sk_buff *skb)
{
	struct sock *sk = asoc->sk;
	struct sk_security_struct *sksec = sekorvu_sock(sk);
	u16 family = sk->sk_family;

	if (family == PF_INET6 && skb->protocol == htons(ETH_P_IP))
		family = PF_INET;
	if (sekorvu_peerlbl_enabled()) {
		asoc->peer_secid = SECSID_NULL;
		if (sekorvu_skb_peerlbl_sid(skb, family, &asoc->peer_secid))
			return -EACCES;
		if (asoc->peer_secid == SECSID_NULL)
			asoc->peer_secid = SECINITSID_UNLABELED;
	} else {
		asoc->peer_secid = SECINITSID_UNLABELED;
	}
	const u32 peer_sid = asoc->peer_secid;

	if (sksec->sctp_assoc_state == SCTP_ASSOC_UNSET) {
		sksec->sctp_assoc_state = SCTP_ASSOC_SET;
		sksec->peer_sid = peer_sid;
		return 0;
	}
	if (sksec->peer_sid == peer_sid)
		return 0;
	struct common_audit_data ad;
	struct hvk_network_audit net = {};
	ad.type = HVK_AUDIT_DATA_NET;
	ad.u.net = &net;
	net.sk = sk;
	return avc_has_perm(sksec->peer_sid, peer_sid, sksec->sclass, SCTP_SOCKET__ASSOCIATION, &ad) ? -EACCES : 0;
}

} // namespace

extern "C" {

int sekorvu_sctp_assoc_request(struct sctp_association *asoc, struct sk_buff *skb)
{
	if (!sctp_classes_apart())
		return 0;
	int rc = sekorvu_sctp_process_new_assoc(asoc, skb);
	if (rc)
		return rc;
	u32 conn_sid;
	rc = sekorvu_conn_sid(sekorvu_sock(asoc->sk)->sid, asoc->peer_secid, &conn_sid);
	if (rc)
		return rc;
	asoc->secid = conn_sid;
	return sekorvu_netlbl_sctp_assoc_request(asoc, skb);
}

int sekorvu_sctp_assoc_established(struct sctp_association *asoc, struct sk_buff *skb)
{
	if (!sctp_classes_apart())
		return 0;
	sekorvu_sock(asoc->sk)->sid = asoc->secid;
	return sekorvu_sctp_process_new_assoc(asoc, skb);
}

/* Each address of the packed list is checked as a bind or a connect of
 * the socket, by the option that passes the list. */
int sekorvu_sctp_bind_connect(struct sock *sk, int optname, struct sockaddr *address, int addrlen)
{
	if (!sctp_classes_apart())
		return 0;
	const u8 *list = reinterpret_cast<const u8 *>(address);
	int walked = 0;

	while (walked < addrlen) {
		if (addrlen - walked < 2)
			return -EINVAL;
		struct sockaddr *addr = reinterpret_cast<struct sockaddr *>(const_cast<u8 *>(list + walked));
		int len;
		switch (addr->sa_family) {
		case AF_UNSPEC:
		case AF_INET:
			len = kEntryInet;
			break;
		case AF_INET6:
			len = kEntryInet6;
			break;
		default:
			return -EINVAL;
		}
		if (walked + len > addrlen)
			return -EINVAL;
		int err;
		switch (optname) {
		case kSctpPrimaryAddr:
		case kSctpSetPeerPrimaryAddr:
		case kSctpBindxAdd:
			err = __sekorvu_socket_bind(sk, addr, len);
			break;
		case kSctpConnectx:
		case kSctpParamSetPrimary:
		case kSctpParamAddIp:
		case kSctpSendmsgConnect:
			err = sekorvu_socket_connect_helper(sk->sk_socket, addr, len);
			if (err)
				return err;
			/* The caller holds the socket's lock. */
			err = sekorvu_netlbl_socket_connect_locked(sk, addr);
			break;
		default:
			return -EINVAL;
		}
		if (err)
			return err;
		walked += len;
	}
	return 0;
}

/* A peeled-off socket takes the association's labels. */
void sekorvu_sctp_sk_clone(struct sctp_association *asoc, struct sock *sk, struct sock *newsk)
{
	if (!sctp_classes_apart()) {
		sekorvu_sk_clone_security(sk, newsk);
		return;
	}
	struct sk_security_struct *sksec = sekorvu_sock(sk);
	struct sk_security_struct *newsksec = sekorvu_sock(newsk);
	newsksec->sid = asoc->secid;
	newsksec->peer_sid = asoc->peer_secid;
	newsksec->sclass = sksec->sclass;
	sekorvu_netlbl_sctp_sk_clone(sk, newsk);
}

/* A subflow is its connection's: same class and label, labelled again
 * for its own family. */
int sekorvu_mptcp_add_subflow(struct sock *sk, struct sock *ssk)
{
	struct sk_security_struct *sksec = sekorvu_sock(sk);
	struct sk_security_struct *ssksec = sekorvu_sock(ssk);
	ssksec->sclass = sksec->sclass;
	ssksec->sid = sksec->sid;
	sekorvu_netlbl_sk_security_free(ssksec);
	return sekorvu_netlbl_socket_post_create(ssk, ssk->sk_family);
}

int sekorvu_tun_dev_alloc_security(void *security)
{
	static_cast<struct tun_security_struct *>(security)->sid = current_sid();
	return 0;
}

int sekorvu_tun_dev_create(void)
{
	const u32 sid = current_sid();
	return avc_has_perm(sid, sid, SECCLASS_TUN_SOCKET, SOCKET__CREATE, nullptr);
}

int sekorvu_tun_dev_attach_queue(void *security)
{
	const struct tun_security_struct *tunsec = static_cast<const struct tun_security_struct *>(security);
	return avc_has_perm(current_sid(), tunsec->sid, SECCLASS_TUN_SOCKET, TUN_SOCKET__ATTACH_QUEUE, nullptr);
}

/* The device's socket stands for the queue. */
int sekorvu_tun_dev_attach(struct sock *sk, void *security)
{
	struct sk_security_struct *sksec = sekorvu_sock(sk);
	sksec->sid = static_cast<const struct tun_security_struct *>(security)->sid;
	sksec->sclass = SECCLASS_TUN_SOCKET;
	return 0;
}

/* Opening a queue relabels it to the opener. */
int sekorvu_tun_dev_open(void *security)
{
	struct tun_security_struct *tunsec = static_cast<struct tun_security_struct *>(security);
	const u32 sid = current_sid();
	int err = avc_has_perm(sid, tunsec->sid, SECCLASS_TUN_SOCKET, SOCKET__RELABELFROM, nullptr);
	if (err)
		return err;
	err = avc_has_perm(sid, sid, SECCLASS_TUN_SOCKET, SOCKET__RELABELTO, nullptr);
	if (err)
		return err;
	tunsec->sid = sid;
	return 0;
}

int sekorvu_ib_alloc_security(void *sec)
{
	static_cast<struct ib_security_struct *>(sec)->sid = current_sid();
	return 0;
}

int sekorvu_ib_pkey_access(void *sec, u64 subnet_prefix, u16 pkey)
{
	const struct ib_security_struct *ibsec = static_cast<const struct ib_security_struct *>(sec);
	u32 pkey_sid;
	int err = sek_ib_pkey_sid(subnet_prefix, pkey, &pkey_sid);
	if (err)
		return err;
	struct common_audit_data ad;
	struct hvk_ibpkey_audit ibpkey = {subnet_prefix, pkey};
	ad.type = HVK_AUDIT_DATA_IBPKEY;
	ad.u.ibpkey = &ibpkey;
	return avc_has_perm(ibsec->sid, pkey_sid, SECCLASS_INFINIBAND_PKEY, INFINIBAND_PKEY__ACCESS, &ad);
}

int sekorvu_ib_endport_manage_subnet(void *sec, const char *dev_name, u8 port_num)
{
	const struct ib_security_struct *ibsec = static_cast<const struct ib_security_struct *>(sec);
	u32 port_sid;
	int err = security_ib_endport_sid(dev_name, port_num, &port_sid);
	if (err)
		return err;
	struct common_audit_data ad;
	struct hvk_ibendport_audit ibendport = {dev_name, port_num};
	ad.type = HVK_AUDIT_DATA_IBENDPORT;
	ad.u.ibendport = &ibendport;
	return avc_has_perm(ibsec->sid, port_sid, SECCLASS_INFINIBAND_ENDPORT, INFINIBAND_ENDPORT__MANAGE_SUBNET,
			    &ad);
}

struct security_hook_list sekorvu_assoc_hooks[] = {
	HVK_HOOK_INIT(sctp_assoc_request, sekorvu_sctp_assoc_request),
	HVK_HOOK_INIT(sctp_bind_connect, sekorvu_sctp_bind_connect),
	HVK_HOOK_INIT(sctp_sk_clone, sekorvu_sctp_sk_clone),
	HVK_HOOK_INIT(sctp_assoc_established, sekorvu_sctp_assoc_established),
	HVK_HOOK_INIT(mptcp_add_subflow, sekorvu_mptcp_add_subflow),
	HVK_HOOK_INIT(tun_dev_alloc_security, sekorvu_tun_dev_alloc_security),
	HVK_HOOK_INIT(tun_dev_create, sekorvu_tun_dev_create),
	HVK_HOOK_INIT(tun_dev_attach_queue, sekorvu_tun_dev_attach_queue),
	HVK_HOOK_INIT(tun_dev_attach, sekorvu_tun_dev_attach),
	HVK_HOOK_INIT(tun_dev_open, sekorvu_tun_dev_open),
	HVK_HOOK_INIT(ib_pkey_access, sekorvu_ib_pkey_access),
	HVK_HOOK_INIT(ib_endport_manage_subnet, sekorvu_ib_endport_manage_subnet),
	HVK_HOOK_INIT(ib_alloc_security, sekorvu_ib_alloc_security),
};

const int sekorvu_assoc_hooks_count = ARRAY_SIZE(sekorvu_assoc_hooks);

} // extern "C"
