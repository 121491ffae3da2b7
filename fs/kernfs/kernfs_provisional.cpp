/* Stand-ins for services kernfs calls that do not exist yet.
 *
 * Provisional: there are no security modules that label kernfs nodes. The
 * security hook framework replaces this definition. */
#include <korvu/compiler.h>

#include "kernfs-internal.h"

/* No module labels nodes: every node may be created. */
__weak int security_kernfs_init_security(struct kernfs_node *kn_dir, struct kernfs_node *kn)
{
	return 0;
}
