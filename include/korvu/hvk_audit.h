/* The description of the object of a security module's access decision,
 * and the writer of its access record (type 1400). */
#pragma once

#include <uapi/korvu/in6.h>
#include <korvu/key.h>
#include <korvu/path.h>
#include <korvu/types.h>

struct audit_buffer;
struct dentry;
struct file;
struct inode;
struct sk_buff;
struct sock;
struct task_struct;

/* A packet's or a socket's part of a network decision. */
struct hvk_network_audit {
	int netif;
	const struct sock *sk;
	u16 family;
	__be16 dport;
	__be16 sport;
	union {
		struct {
			__be32 daddr;
			__be32 saddr;
		} v4;
		struct {
			struct in6_addr daddr;
			struct in6_addr saddr;
		} v6;
	} fam;
};

struct hvk_ioctlop_audit {
	struct path path;
	u16 cmd;
};

struct hvk_ibpkey_audit {
	u64 subnet_prefix;
	u16 pkey;
};

struct hvk_ibendport_audit {
	const char *dev_name;
	u8 port;
};

/* Kinds of object, the tag of a description. */
#define HVK_AUDIT_DATA_PATH 1
#define HVK_AUDIT_DATA_NET 2
#define HVK_AUDIT_DATA_CAP 3
#define HVK_AUDIT_DATA_IPC 4
#define HVK_AUDIT_DATA_TASK 5
#define HVK_AUDIT_DATA_KEY 6
#define HVK_AUDIT_DATA_NONE 7
#define HVK_AUDIT_DATA_KMOD 8
#define HVK_AUDIT_DATA_INODE 9
#define HVK_AUDIT_DATA_DENTRY 10
#define HVK_AUDIT_DATA_IOCTL_OP 11
#define HVK_AUDIT_DATA_FILE 12
#define HVK_AUDIT_DATA_IBPKEY 13
#define HVK_AUDIT_DATA_IBENDPORT 14
#define HVK_AUDIT_DATA_LOCKDOWN 15
#define HVK_AUDIT_DATA_ANONINODE 17

struct sekorvu_audit_data;
struct avermor_audit_data;

struct common_audit_data {
	char type;
	union {
		struct path path;
		struct dentry *dentry;
		struct inode *inode;
		struct hvk_network_audit *net;
		int cap;
		int ipc_id;
		struct task_struct *tsk;
		struct {
			key_serial_t key;
			char *key_desc;
		} key_struct;
		char *kmod_name;
		struct hvk_ioctlop_audit *op;
		struct file *file;
		struct hvk_ibpkey_audit *ibpkey;
		struct hvk_ibendport_audit *ibendport;
		int reason;
		const char *anonclass;
	} u;
	/* The calling module's own part, which the writer never reads. */
	union {
		struct sekorvu_audit_data *sekorvu_audit_data;
		struct avermor_audit_data *avermor_audit_data;
		void *module_data;
	};
};

extern "C" {
/* One access record: the subject, the object as described, and the
 * calling module's own fields before and after them. */
void common_hvk_audit(struct common_audit_data *a, void (*pre_audit)(struct audit_buffer *, void *),
		      void (*post_audit)(struct audit_buffer *, void *));
/* Fill ad's network part from a received packet; proto, when given,
 * takes the transport protocol. 0, or -EINVAL for one without ports. */
int ipv4_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto);
int ipv6_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto);
}
