/* BPF_PROG_ATTACH, BPF_PROG_DETACH and BPF_PROG_QUERY: the attributes
 * checked, the program taken, and the request routed by the program type
 * the attach type names. Cgroups and the express traffic-control hook take
 * programs; the socket maps, network namespaces and netkit devices answer
 * -EOPNOTSUPP. */
#include <korvu/bpf-cgroup.h>
#include <korvu/bpf.h>
#include <korvu/capability.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/tcx.h>

#include "syscall_internal.h"

// Each command checks the attribute tail before it takes a reference, so those early returns have
// nothing to drop. Attach and detach turn the attach type into a program type, which picks the
// allowed flags and the hook; the query switches on the attach type itself, and link creation on
// the loaded program's own type. No state is kept here between calls. What the functions do settle
// is ownership: an accepted program's reference passes to the hook or link, a refused one is put
// before returning.
#define BPF_F_ATTACH_MASK_BASE (BPF_F_ALLOW_OVERRIDE | BPF_F_ALLOW_MULTI | BPF_F_REPLACE | BPF_F_PREORDER)
// Traffic-control programs take this mask alone and cgroup programs the union of both, so
// BPF_F_ALLOW_MULTI passes for a cgroup but is -EINVAL for BPF_PROG_TYPE_SCHED_CLS.
#define BPF_F_ATTACH_MASK_MPROG (BPF_F_REPLACE | BPF_F_BEFORE | BPF_F_AFTER | BPF_F_ID | BPF_F_LINK)

static bool is_cgroup_prog_type(enum bpf_prog_type ptype)
{
	switch (ptype) {
	case BPF_PROG_TYPE_CGROUP_SKB:
	case BPF_PROG_TYPE_CGROUP_SOCK:
	case BPF_PROG_TYPE_SOCK_OPS:
	case BPF_PROG_TYPE_CGROUP_DEVICE:
	case BPF_PROG_TYPE_CGROUP_SOCK_ADDR:
	case BPF_PROG_TYPE_CGROUP_SYSCTL:
	case BPF_PROG_TYPE_CGROUP_SOCKOPT:
	// Counted here for the flag checks and for detach; bpf_prog_attach has its own case for this
	// type, with one more condition.
	case BPF_PROG_TYPE_HVK:
		return true;
	default:
		return false;
	}
}

// BPF_PROG_TYPE_SCHED_CLS alone does not prove the hook, so callers ask this too and answer
// -EOPNOTSUPP when it is false.
static bool is_tcx(u32 attach_type) { return attach_type == BPF_TCX_INGRESS || attach_type == BPF_TCX_EGRESS; }

/* The program type an attach type takes, or UNSPEC for none. */
static enum bpf_prog_type attach_prog_type(u32 attach_type)
{
	// The value is a raw number from the caller, so it is bounded before the cast to the enum.
	if (attach_type >= __MAX_BPF_ATTACH_TYPE)
		return BPF_PROG_TYPE_UNSPEC;
	return attach_type_to_prog_type((enum bpf_attach_type)attach_type);
}

extern "C" {

// Returns 0 or a negative error. The flags are judged before the program is looked up, by the type
// the attach type calls for rather than by the program itself.
int bpf_prog_attach(const union bpf_attr *attr)
{
	enum bpf_prog_type ptype;
	struct bpf_prog *prog;
	int ret;

	if (bpf_attr_tail_nonzero(attr, 32))
		return -EINVAL;
	ptype = attach_prog_type(attr->attach_type);
	if (ptype == BPF_PROG_TYPE_UNSPEC)
		return -EINVAL;
	if (ptype == BPF_PROG_TYPE_SCHED_CLS) {
		if (attr->attach_flags & ~BPF_F_ATTACH_MASK_MPROG)
			return -EINVAL;
	} else if (is_cgroup_prog_type(ptype)) {
		if (attr->attach_flags & ~(BPF_F_ATTACH_MASK_BASE | BPF_F_ATTACH_MASK_MPROG))
			return -EINVAL;
	} else {
		if (attr->attach_flags & ~BPF_F_ATTACH_MASK_BASE)
			return -EINVAL;
		// These two fields order programs among others at a hook; the types left here do not use
		// them, so a value is refused rather than ignored.
		if (attr->relative_fd || attr->expected_revision)
			return -EINVAL;
	}

	// The lookup asks for this exact type, so a descriptor of a program of another type fails
	// here.
	prog = bpf_prog_get_type_dev(attr->attach_bpf_fd, ptype, false);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	// One program type can serve several attach types; this compares the request with what the
	// program was loaded for. From here on a failure must put the program.
	if (bpf_prog_attach_check_attach_type(prog, (enum bpf_attach_type)attr->attach_type)) {
		bpf_prog_put(prog);
		return -EINVAL;
	}

	switch (ptype) {
	case BPF_PROG_TYPE_HVK:
		// Of this type only programs loaded for the cgroup attach type go on to the cgroup code.
		if (prog->expected_attach_type != BPF_HVK_CGROUP) {
			ret = -EINVAL;
			break;
		}
		ret = cgroup_bpf_prog_attach(attr, ptype, prog);
		break;
	case BPF_PROG_TYPE_SCHED_CLS:
		ret = is_tcx(attr->attach_type) ? tcx_prog_attach(attr, prog) : -EOPNOTSUPP;
		break;
	case BPF_PROG_TYPE_SK_SKB:
	case BPF_PROG_TYPE_SK_MSG:
	case BPF_PROG_TYPE_FLOW_DISSECTOR:
		ret = -EOPNOTSUPP;
		break;
	default:
		// The other cgroup types share this branch; a type with no hook ends as -EINVAL.
		ret = is_cgroup_prog_type(ptype) ? cgroup_bpf_prog_attach(attr, ptype, prog) : -EINVAL;
		break;
	}
	/* On success the attach point keeps the reference. */
	if (ret)
		bpf_prog_put(prog);
	return ret;
}

// Unlike attach, no path here leaves a program reference behind: one is taken only for traffic
// control, and it is put whatever tcx_prog_detach returns.
int bpf_prog_detach(const union bpf_attr *attr)
{
	enum bpf_prog_type ptype;

	if (bpf_attr_tail_nonzero(attr, 32))
		return -EINVAL;
	ptype = attach_prog_type(attr->attach_type);
	if (ptype == BPF_PROG_TYPE_UNSPEC)
		return -EINVAL;
	if (ptype == BPF_PROG_TYPE_SCHED_CLS) {
		// Stays null when no descriptor is given, which tcx_prog_detach receives as is.
		struct bpf_prog *prog = nullptr;
		int ret;

		if (attr->attach_flags & ~BPF_F_ATTACH_MASK_MPROG)
			return -EINVAL;
		if (!is_tcx(attr->attach_type))
			return -EOPNOTSUPP;
		/* Without a program the detach names one by its position. */
		if (attr->attach_bpf_fd) {
			prog = bpf_prog_get_type_dev(attr->attach_bpf_fd, ptype, false);
			if (IS_ERR(prog))
				return (int)PTR_ERR(prog);
		}
		ret = tcx_prog_detach(attr, prog);
		if (prog)
			bpf_prog_put(prog);
		return ret;
	}
	if (is_cgroup_prog_type(ptype)) {
		// expected_revision is not tested here, while the types further down refuse it. The cgroup
		// code gets the attributes and finds the program itself.
		if (attr->attach_flags || attr->relative_fd)
			return -EINVAL;
		return cgroup_bpf_prog_detach(attr, ptype);
	}
	if (attr->attach_flags || attr->relative_fd || attr->expected_revision)
		return -EINVAL;
	switch (ptype) {
	case BPF_PROG_TYPE_SK_MSG:
	case BPF_PROG_TYPE_SK_SKB:
	case BPF_PROG_TYPE_FLOW_DISSECTOR:
		return -EOPNOTSUPP;
	default:
		return -EINVAL;
	}
}

int bpf_prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr, u32 uattr_size)
{
	// Either capability is enough. The test comes first, so a caller with neither gets -EPERM even
	// for a malformed request.
	if (!capable(CAP_NET_ADMIN) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (bpf_attr_tail_nonzero(attr, 64))
		return -EINVAL;
	if (attr->query.query_flags & ~BPF_F_QUERY_EFFECTIVE)
		return -EINVAL;

	switch (attr->query.attach_type) {
	// Cgroup attach types are listed one by one; a new one must be added here or its query falls
	// to the default and returns -EINVAL.
	case BPF_CGROUP_INET_INGRESS:
	case BPF_CGROUP_INET_EGRESS:
	case BPF_CGROUP_INET_SOCK_CREATE:
	case BPF_CGROUP_SOCK_OPS:
	case BPF_CGROUP_DEVICE:
	case BPF_CGROUP_INET4_BIND:
	case BPF_CGROUP_INET6_BIND:
	case BPF_CGROUP_INET4_CONNECT:
	case BPF_CGROUP_INET6_CONNECT:
	case BPF_CGROUP_INET4_POST_BIND:
	case BPF_CGROUP_INET6_POST_BIND:
	case BPF_CGROUP_UDP4_SENDMSG:
	case BPF_CGROUP_UDP6_SENDMSG:
	case BPF_CGROUP_SYSCTL:
	case BPF_CGROUP_UDP4_RECVMSG:
	case BPF_CGROUP_UDP6_RECVMSG:
	case BPF_CGROUP_GETSOCKOPT:
	case BPF_CGROUP_SETSOCKOPT:
	case BPF_CGROUP_INET4_GETPEERNAME:
	case BPF_CGROUP_INET6_GETPEERNAME:
	case BPF_CGROUP_INET4_GETSOCKNAME:
	case BPF_CGROUP_INET6_GETSOCKNAME:
	case BPF_CGROUP_INET_SOCK_RELEASE:
	case BPF_HVK_CGROUP:
	case BPF_CGROUP_UNIX_CONNECT:
	case BPF_CGROUP_UNIX_SENDMSG:
	case BPF_CGROUP_UNIX_RECVMSG:
	case BPF_CGROUP_UNIX_GETPEERNAME:
	case BPF_CGROUP_UNIX_GETSOCKNAME:
		return cgroup_bpf_prog_query(attr, uattr, uattr_size);
	case BPF_SK_SKB_STREAM_PARSER:
	case BPF_SK_SKB_STREAM_VERDICT:
	case BPF_SK_MSG_VERDICT:
	case BPF_SK_SKB_VERDICT:
	case BPF_FLOW_DISSECTOR:
	case BPF_SK_LOOKUP:
	case BPF_TCX_INGRESS:
	case BPF_TCX_EGRESS:
		return tcx_prog_query(attr, uattr);
	case BPF_NETKIT_PRIMARY:
	case BPF_NETKIT_PEER:
		return -EOPNOTSUPP;
	default:
		return -EINVAL;
	}
}

/* Of the hooks that take links, cgroups and the express traffic-control
 * hook are routed; the others answer -EOPNOTSUPP until they exist. */
int link_create(union bpf_attr *attr, bpfptr_t uattr)
{
	struct bpf_prog *prog;
	int ret;

	if (bpf_attr_tail_nonzero(attr, 60))
		return -EINVAL;
	// Any program type is accepted by this lookup, since the switch below routes by the type
	// found.
	prog = bpf_prog_get(attr->link_create.prog_fd);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	ret = bpf_prog_attach_check_attach_type(prog, (enum bpf_attach_type)attr->link_create.attach_type);
	if (ret)
		goto out;
	switch (prog->type) {
	case BPF_PROG_TYPE_CGROUP_SKB:
	case BPF_PROG_TYPE_CGROUP_SOCK:
	case BPF_PROG_TYPE_CGROUP_SOCK_ADDR:
	case BPF_PROG_TYPE_SOCK_OPS:
	case BPF_PROG_TYPE_CGROUP_DEVICE:
	case BPF_PROG_TYPE_CGROUP_SYSCTL:
	case BPF_PROG_TYPE_CGROUP_SOCKOPT:
		ret = cgroup_bpf_link_attach(attr, prog);
		break;
	case BPF_PROG_TYPE_SCHED_CLS:
		ret = is_tcx(attr->link_create.attach_type) ? tcx_link_attach(attr, prog) : -EOPNOTSUPP;
		break;
	default:
		ret = -EOPNOTSUPP;
		break;
	}
// Success is a descriptor number, which can be above 0, so only a negative result counts as
// failure; bpf_prog_attach can test for nonzero because its success is 0.
out:
	/* A new link's descriptor keeps the reference. */
	if (ret < 0)
		bpf_prog_put(prog);
	return ret;
}

// Swaps what a link holds: its map if the link type has update_map, otherwise its program. With
// BPF_F_REPLACE the caller also names the old object, which is handed to the link type along with
// the new one.
int link_update(union bpf_attr *attr)
{
	struct bpf_prog *old_prog = nullptr, *new_prog;
	struct bpf_link *link;
	u32 flags;
	int ret;

	if (bpf_attr_tail_nonzero(attr, 16))
		return -EINVAL;
	flags = attr->link_update.flags;
	if (flags & ~BPF_F_REPLACE)
		return -EINVAL;
	link = bpf_link_get_from_fd(attr->link_update.link_fd);
	if (IS_ERR(link))
		return (int)PTR_ERR(link);
	if (link->ops->update_map) {
		struct bpf_map *new_map, *old_map = nullptr;

		new_map = bpf_map_get(attr->link_update.new_map_fd);
		if (IS_ERR(new_map)) {
			ret = (int)PTR_ERR(new_map);
			goto out_put_link;
		}
		if (flags & BPF_F_REPLACE) {
			old_map = bpf_map_get(attr->link_update.old_map_fd);
			if (IS_ERR(old_map)) {
				ret = (int)PTR_ERR(old_map);
				bpf_map_put(new_map);
				goto out_put_link;
			}
		} else if (attr->link_update.old_map_fd) {
			// An old descriptor without BPF_F_REPLACE is a contradiction and is refused, for maps
			// here and for programs below.
			ret = -EINVAL;
			bpf_map_put(new_map);
			goto out_put_link;
		}
		ret = link->ops->update_map(link, new_map, old_map);
		// Both map references are put on success and failure alike, whereas a successful program
		// update leaves the new program's reference with the link.
		if (old_map)
			bpf_map_put(old_map);
		bpf_map_put(new_map);
		goto out_put_link;
	}
	new_prog = bpf_prog_get(attr->link_update.new_prog_fd);
	if (IS_ERR(new_prog)) {
		ret = (int)PTR_ERR(new_prog);
		goto out_put_link;
	}
	if (flags & BPF_F_REPLACE) {
		old_prog = bpf_prog_get(attr->link_update.old_prog_fd);
		if (IS_ERR(old_prog)) {
			ret = (int)PTR_ERR(old_prog);
			// The error pointer must be cleared, or the shared exit would take it for a program
			// and put it.
			old_prog = nullptr;
			goto out_put_progs;
		}
	} else if (attr->link_update.old_prog_fd) {
		ret = -EINVAL;
		goto out_put_progs;
	}
	ret = link->ops->update_prog ? link->ops->update_prog(link, new_prog, old_prog) : -EINVAL;
out_put_progs:
	if (old_prog)
		bpf_prog_put(old_prog);
	/* On success the link holds the new program's reference. */
	if (ret)
		bpf_prog_put(new_prog);
out_put_link:
	// Drops the reference bpf_link_get_from_fd took. If the descriptor was closed meanwhile this
	// is the last one, and the link is freed from a work item.
	bpf_link_put(link);
	return ret;
}

// The link object outlives the detach: the caller's descriptor still holds it, and only the
// reference taken here is dropped.
int link_detach(union bpf_attr *attr)
{
	struct bpf_link *link;
	int ret;

	if (bpf_attr_tail_nonzero(attr, 4))
		return -EINVAL;
	link = bpf_link_get_from_fd(attr->link_detach.link_fd);
	if (IS_ERR(link))
		return (int)PTR_ERR(link);
	ret = link->ops->detach ? link->ops->detach(link) : -EOPNOTSUPP;
	bpf_link_put(link);
	return ret;
}

} // extern "C"
