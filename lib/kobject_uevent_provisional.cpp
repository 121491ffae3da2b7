// The netlink side of uevents.
//
// An event goes out as one datagram ("ACTION@DEVPATH", a NUL, then the
// keys) on the kernel-object-event netlink socket of every listening
// network namespace.
//
// Until netlink sockets: nobody can listen, and netlink's "no listener"
// result counts as delivered, so the built event is dropped here with
// success.
#include <korvu/compiler.h>
#include <korvu/kobject.h>

extern "C" {

__weak int kobject_uevent_net_broadcast(struct kobject *, struct kobj_uevent_env *, const char *,
					const char *)
{
	return 0;
}

} // extern "C"
