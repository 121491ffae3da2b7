/* Until the per-namespace sysctl tables: "net/..." tables are accepted
 * and not shown; registration answers a header that unregisters as a
 * no-op, so callers' own failure paths stay untouched. */
#include <korvu/net_namespace.h>
#include <korvu/sysctl.h>

static struct ctl_table_header net_sysctl_placeholder;

extern "C" {

struct ctl_table_header *register_net_sysctl_sz(struct net *net, const char *path, struct ctl_table *table,
						size_t table_size)
{
	return &net_sysctl_placeholder;
}

void unregister_net_sysctl_table(struct ctl_table_header *header) {}

int net_sysctl_init(void) { return 0; }

} // extern "C"
