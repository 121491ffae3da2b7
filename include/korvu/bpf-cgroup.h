/* BPF programs attached to cgroups of the unified hierarchy: the calls
 * of the bpf system call that attach, detach and list them, the cgroup
 * core's calls as groups come and go, and the runners the hooks call.
 * A hook tests cgroup_bpf_enabled(type) before it calls a runner: the key
 * is on only while some group has a program of that type. */
#pragma once

#include <korvu/bpf-cgroup-defs.h>
#include <korvu/jump_label.h>
#include <korvu/types.h>
#include <uapi/korvu/bpf.h>

struct bpf_prog;
struct cgroup;

extern "C" {

extern struct static_key_false cgroup_bpf_enabled_key[MAX_CGROUP_BPF_ATTACH_TYPE];

/* The cgroup attach type of a program, or a negative error; the claim
 * and release of a security-hook slot. */
int bpf_cgroup_atype_find(enum bpf_attach_type attach_type, u32 attach_btf_id);
void bpf_cgroup_atype_get(u32 attach_btf_id, int cgroup_atype);
void bpf_cgroup_atype_put(int cgroup_atype);

int cgroup_bpf_inherit(struct cgroup *cgrp);
void cgroup_bpf_offline(struct cgroup *cgrp);

int cgroup_bpf_prog_attach(const union bpf_attr *attr, enum bpf_prog_type ptype, struct bpf_prog *prog);
int cgroup_bpf_prog_detach(const union bpf_attr *attr, enum bpf_prog_type ptype);
int cgroup_bpf_prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr, u32 uattr_size);

/* 0 when the device programs of the current task's group allow the
 * access (access bits and device type as the device controller gives
 * them), -EPERM or a program's error when one refuses. */
int __cgroup_bpf_check_dev_permission(short dev_type, u32 major, u32 minor, short access,
				      enum cgroup_bpf_attach_type atype);

extern const struct bpf_verifier_ops cg_dev_verifier_ops;
extern const struct bpf_prog_ops cg_dev_prog_ops;

} // extern "C"

#define cgroup_bpf_enabled(atype) static_branch_unlikely(&cgroup_bpf_enabled_key[atype])
