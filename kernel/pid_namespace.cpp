// PID namespaces: references and release.
//
// Provisional: creation, the per-level record caches and the teardown
// with the namespace's init come with PID namespaces proper; until then a
// namespace other than the initial one is released by freeing its number
// allocator and record.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/pid_namespace.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/user_namespace.h>

extern "C" {

void put_pid_ns(struct pid_namespace *ns)
{
	/* Each namespace holds a reference on its parent: walk up rather
	 * than recurse. */
	while (ns && ns != &init_pid_ns) {
		struct pid_namespace *parent = ns->parent;

		if (!refcount_dec_and_test(&ns->ns.count))
			break;
		idr_destroy(&ns->idr);
		put_user_ns(ns->user_ns);
		kfree(ns);
		ns = parent;
	}
}

struct pid_namespace *copy_pid_ns(u64 flags, struct user_namespace *user_ns, struct pid_namespace *old_ns)
{
	if (!(flags & CL_NEW_PID_NS))
		return get_pid_ns(old_ns);
	return (struct pid_namespace *)ERR_PTR(-EINVAL);
}

} // extern "C"
