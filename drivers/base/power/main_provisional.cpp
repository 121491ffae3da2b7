// The system sleep core as bus callbacks see it.
//
// Until system suspend and hibernation: no sleep transition runs, so the
// core never skips a device's suspend or resume and no transition is
// targeted; a failing callback is still reported as the core would.
#include <korvu/device.h>
#include <korvu/pm.h>
#include <korvu/printk.h>

extern "C" {

suspend_state_t pm_suspend_target_state;
unsigned int pm_suspend_global_flags;

bool dev_pm_skip_suspend(struct device *dev) { return false; }

bool dev_pm_skip_resume(struct device *dev) { return false; }

void __suspend_report_result(const char *function, struct device *dev, void *fn, int ret)
{
	if (ret)
		dev_err(dev, "%s(): %pS returns %d\n", function, fn, ret);
}

} // extern "C"
