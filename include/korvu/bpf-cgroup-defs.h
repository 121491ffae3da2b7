/* The BPF record every cgroup carries: per cgroup attach type, the
 * programs attached to the group itself and the effective array that
 * runs for its tasks. */
#pragma once

#include <korvu/list.h>
#include <korvu/percpu-refcount.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>
#include <korvu/workqueue.h>

struct bpf_prog_array;

enum cgroup_bpf_attach_type {
	CGROUP_BPF_ATTACH_TYPE_INVALID = -1,
	CGROUP_INET_INGRESS = 0,
	CGROUP_INET_EGRESS,
	CGROUP_INET_SOCK_CREATE,
	CGROUP_SOCK_OPS,
	CGROUP_DEVICE,
	CGROUP_INET4_BIND,
	CGROUP_INET6_BIND,
	CGROUP_INET4_CONNECT,
	CGROUP_INET6_CONNECT,
	CGROUP_UNIX_CONNECT,
	CGROUP_INET4_POST_BIND,
	CGROUP_INET6_POST_BIND,
	CGROUP_UDP4_SENDMSG,
	CGROUP_UDP6_SENDMSG,
	CGROUP_UNIX_SENDMSG,
	CGROUP_SYSCTL,
	CGROUP_UDP4_RECVMSG,
	CGROUP_UDP6_RECVMSG,
	CGROUP_UNIX_RECVMSG,
	CGROUP_GETSOCKOPT,
	CGROUP_SETSOCKOPT,
	CGROUP_INET4_GETPEERNAME,
	CGROUP_INET6_GETPEERNAME,
	CGROUP_UNIX_GETPEERNAME,
	CGROUP_INET4_GETSOCKNAME,
	CGROUP_INET6_GETSOCKNAME,
	CGROUP_UNIX_GETSOCKNAME,
	CGROUP_INET_SOCK_RELEASE,
	CGROUP_HVK_START,
	CGROUP_HVK_END = CGROUP_HVK_START + 9,
	MAX_CGROUP_BPF_ATTACH_TYPE
};

static_assert(CGROUP_DEVICE == 4 && CGROUP_HVK_START == 28 && MAX_CGROUP_BPF_ATTACH_TYPE == 38);

struct cgroup_bpf {
	/* What runs for the group's tasks, published with RCU. */
	struct bpf_prog_array __rcu *effective[MAX_CGROUP_BPF_ATTACH_TYPE];
	/* bpf_prog_list entries attached to this group, in running order. */
	struct hlist_head progs[MAX_CGROUP_BPF_ATTACH_TYPE];
	/* 0, BPF_F_ALLOW_OVERRIDE or BPF_F_ALLOW_MULTI per type. */
	u8 flags[MAX_CGROUP_BPF_ATTACH_TYPE];
	u64 revisions[MAX_CGROUP_BPF_ATTACH_TYPE];
	struct list_head storages;
	/* A freshly computed array while a subtree update is in progress. */
	struct bpf_prog_array *inactive;
	/* Held by every descendant, so the release runs after theirs. */
	struct percpu_ref refcnt;
	struct work_struct release_work;
};
