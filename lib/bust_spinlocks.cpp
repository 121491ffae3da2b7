// Breaking console locks while an oops or a panic is printed.
#include <korvu/console.h>
#include <korvu/panic.h>
#include <korvu/printk.h>

extern "C" {

int oops_in_progress;

void bust_spinlocks(int yes)
{
	if (yes) {
		++oops_in_progress;
	} else {
		console_unblank();
		if (--oops_in_progress == 0)
			wake_up_klogd();
	}
}

} // extern "C"
