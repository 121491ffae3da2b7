// The consoles' start-up at boot: the default line discipline, then each
// console driver's initcall. Host programs register their consoles
// themselves and have no tty layer.
#include <korvu/console.h>
#include <korvu/init.h>
#include <korvu/n_tty.h>

void __init console_init(void)
{
	n_tty_init();

	trace_initcall_level("console");
	for (initcall_entry_t *ce = __con_initcall_start; ce < __con_initcall_end; ce++) {
		initcall_t call = initcall_from_entry(ce);

		trace_initcall_start(call);
		int ret = call();
		trace_initcall_finish(call, ret);
	}
}
