/* Until the controllers of other subsystems: a controller that keeps no
 * state of its own gets an empty css in each cgroup where it is enabled,
 * and has no interface files, so the unified hierarchy does not offer it. */
#include <korvu/cgroup.h>
#include <korvu/slab.h>

extern "C" {

struct cgroup_subsys_state *cgroup_plain_css_alloc(struct cgroup_subsys_state *parent)
{
	struct cgroup_subsys_state *css = (struct cgroup_subsys_state *)kzalloc(sizeof(*css), GFP_KERNEL);

	return css ?: (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
}

void cgroup_plain_css_free(struct cgroup_subsys_state *css) { kfree(css); }

} // extern "C"
