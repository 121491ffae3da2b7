// The kernel's name and version, fixed when the image is built.
#include <generated/compile.h>
#include <korvu/proc_ns.h>
#include <korvu/user_namespace.h>
#include <korvu/utsname.h>

// Sets up the first UTS namespace and two banner strings from macros, so their contents are
// settled at compile time.
#define UTS_SYSNAME "Korvu"
#define UTS_NODENAME "(none)"
#define UTS_DOMAINNAME "(none)"
#define UTS_MACHINE "x86_64"

extern "C" {

// Static data, never allocated here; it starts with a reference count of 2.
struct uts_namespace init_uts_ns = {
	.name = {
		.sysname = UTS_SYSNAME,
		.nodename = UTS_NODENAME,
		.release = UTS_RELEASE,
		.version = UTS_VERSION,
		.machine = UTS_MACHINE,
		.domainname = UTS_DOMAINNAME,
	},
	.user_ns = &init_user_ns,
	.ucounts = nullptr,
	.ns = {.stashed = nullptr, .ops = &utsns_operations, .inum = PROC_UTS_INIT_INO, .count = REFCOUNT_INIT(2)},
};

const char korvu_banner[] = "Korvu version " UTS_RELEASE " (" KORVU_COMPILE_BY "@" KORVU_COMPILE_HOST
			    ") (" KORVU_COMPILER ", " KORVU_LINKER ") " UTS_VERSION "\n";

// A format of korvu_banner's shape: callers pass system name, release and version, in that order.
const char korvu_proc_banner[] = "%s version %s (" KORVU_COMPILE_BY "@" KORVU_COMPILE_HOST
				 ") (" KORVU_COMPILER ", " KORVU_LINKER ") %s\n";

} // extern "C"
