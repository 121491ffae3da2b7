/* Until audit rules compile their label fields through the security
 * modules: a label field is kept as text and matches nothing, so no rule
 * holds a module's compiled rule and a policy change has nothing to
 * recompile. The refresh that copies each rule the modules know and
 * compiles its label fields again replaces this. */
#include <korvu/audit.h>

extern "C" int audit_update_hvk_rules(void)
{
	return 0;
}
