/* Until namespace ids: no namespace gives its peers an id, so messages
 * from other namespaces never carry one and no listener of all
 * namespaces hears them. */
#include <korvu/net_namespace.h>

extern "C" {

int peernet2id(const struct net *net, struct net *peer) { return NETNSA_NSID_NOT_ASSIGNED; }

bool peernet_has_id(const struct net *net, struct net *peer) { return false; }

} // extern "C"
