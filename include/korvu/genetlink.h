/* Generic netlink families inside the kernel: registration, the request
 * dispatcher's view of one request, and message helpers. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/list.h>
#include <korvu/wait.h>
#include <korvu/xarray.h>
#include <korvu/netlink.h>
#include <uapi/korvu/genetlink.h>

struct genl_family;
struct module;

#define GENL_OPF_ADMIN 0x01
#define GENL_OPF_DO 0x02
#define GENL_OPF_DUMP 0x04
#define GENL_OPF_HAS_POLICY 0x08
#define GENL_OPF_NS_ADMIN 0x10

enum genl_validate_flags {
	GENL_DONT_VALIDATE_STRICT = 1 << 0,
	GENL_DONT_VALIDATE_DUMP = 1 << 1,
	GENL_DONT_VALIDATE_DUMP_STRICT = 1 << 2,
};

#define GENL_GRPF_NET_ADMIN 0x01
#define GENL_GRPF_SYS_ADMIN 0x02

struct genl_multicast_group {
	char name[GENL_NAMSIZ];
	u8 flags;
};

struct genl_info {
	u32 snd_seq;
	u32 snd_portid;
	const struct genl_family *family;
	const struct nlmsghdr *nlhdr;
	struct genlmsghdr *genlhdr;
	struct nlattr **attrs;
	struct net *_net;
	void *user_ptr[2];
	struct netlink_ext_ack *extack;
};

struct genl_ops {
	int (*doit)(struct sk_buff *skb, struct genl_info *info);
	int (*start)(struct netlink_callback *cb);
	int (*dumpit)(struct sk_buff *skb, struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	const struct nla_policy *policy;
	unsigned int maxattr;
	u8 cmd;
	u8 internal_flags;
	u8 flags;
	u8 validate;
};

struct genl_small_ops {
	int (*doit)(struct sk_buff *skb, struct genl_info *info);
	int (*dumpit)(struct sk_buff *skb, struct netlink_callback *cb);
	u8 cmd;
	u8 internal_flags;
	u8 flags;
	u8 validate;
};

struct genl_family {
	unsigned int hdrsize;
	char name[GENL_NAMSIZ];
	unsigned int version;
	unsigned int maxattr;
	unsigned int netnsok : 1;
	unsigned int parallel_ops : 1;
	u8 n_ops;
	u8 n_small_ops;
	u8 n_mcgrps;
	u8 resv_start_op;
	const struct nla_policy *policy;
	int (*pre_doit)(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info);
	void (*post_doit)(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info);
	int (*bind)(int mcgrp);
	void (*unbind)(int mcgrp);
	const struct genl_ops *ops;
	const struct genl_small_ops *small_ops;
	const struct genl_multicast_group *mcgrps;
	struct module *module;
	/* Per-socket private data: its size (0 for none), constructor and
	 * destructor, and the map from socket to data (set by registration). */
	size_t sock_priv_size;
	void (*sock_priv_init)(void *priv);
	void (*sock_priv_destroy)(void *priv);
	struct xarray *sock_privs;
	/* Set by registration. */
	int id;
	unsigned int mcgrp_offset;
	struct list_head list;
};

/* What the dispatcher hands a dump through the callback's ctx. */
struct genl_dumpit_info {
	struct genl_ops op;
	struct genl_info info;
};

extern "C" {
/* Generic-netlink sockets in the middle of their release; family
 * unregistration waits on the queue until their callbacks are done. */
extern atomic_t genl_sk_destructing_cnt;
extern wait_queue_head_t genl_sk_destructing_waitq;
int genl_register_family(struct genl_family *family);
int genl_unregister_family(const struct genl_family *family);
void genl_lock(void);
void genl_unlock(void);
void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, const struct genl_family *family, int flags,
		  u8 cmd);
int genlmsg_multicast_allns(const struct genl_family *family, struct sk_buff *skb, u32 portid,
			    unsigned int group);
void genl_notify(const struct genl_family *family, struct sk_buff *skb, struct genl_info *info, u32 group,
		 gfp_t flags);
int genl_get_cmd(u32 cmd, const struct genl_family *family, struct genl_ops *op);
/* The socket's private data for the family, made on first use; an error
 * pointer on failure. */
void *genl_sk_priv_get(struct genl_family *family, struct sock *sk);
/* The existing private data, or NULL. */
void *__genl_sk_priv_get(struct genl_family *family, struct sock *sk);
/* The controller's description of family, ready to send; an error
 * pointer on failure. */
struct sk_buff *ctrl_build_family_msg(const struct genl_family *family, u32 portid, int seq, u8 cmd);
const struct genl_dumpit_info *genl_dumpit_info(struct netlink_callback *cb);
/* Announces a family or group (event is a CTRL_CMD_ number) on the
 * controller's "notify" group. */
int genl_ctrl_event(int event, const struct genl_family *family, const struct genl_multicast_group *grp,
		     int grp_id);
}

static inline struct net *genl_info_net(const struct genl_info *info) { return info->_net; }

static inline void genlmsg_end(struct sk_buff *skb, void *hdr)
{
	nlmsg_end(skb, (struct nlmsghdr *)((u8 *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}

static inline void genlmsg_cancel(struct sk_buff *skb, void *hdr)
{
	if (hdr)
		nlmsg_cancel(skb, (struct nlmsghdr *)((u8 *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}

static inline struct sk_buff *genlmsg_new(size_t payload, gfp_t flags)
{
	return nlmsg_new(GENL_HDRLEN + payload, flags);
}

extern "C" {
/* Sends a reply to the requester of info; 0 or a negative error. */
int genlmsg_reply(struct sk_buff *skb, struct genl_info *info);
}
