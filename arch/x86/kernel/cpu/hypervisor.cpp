// The hypervisor the kernel runs under.
//
// Each supported guest platform says whether the kernel runs under it,
// with a priority; the highest wins (the earlier one on a tie) and its
// hooks replace the defaults of the platform tables before its
// init_platform runs. "nopv" leaves out every platform but those that
// must be found in any case.
#include <arch/hypervisor.h>
#include <arch/x86_init.h>
#include <korvu/init.h>
#include <korvu/printk.h>

extern "C" {

enum x86_hypervisor_type x86_hyper_type = X86_HYPER_NATIVE;
bool nopv;

static int __init parse_nopv(char *arg)
{
	(void)arg;
	nopv = true;
	return 0;
}
early_param("nopv", parse_nopv);

static const struct hypervisor_x86 *const hypervisors[] = {
	&x86_hyper_xen_pv, &x86_hyper_xen_hvm, &x86_hyper_vmware, &x86_hyper_ms_hyperv, &x86_hyper_kvm,
};

} // extern "C"

const struct hypervisor_x86 *detect_hypervisor_vendor(const struct hypervisor_x86 *const *list, size_t n,
						      bool skip_pv)
{
	const struct hypervisor_x86 *h = nullptr;
	u32 pri, max_pri = 0;

	for (size_t i = 0; i < n; i++) {
		if (skip_pv && !list[i]->ignore_nopv)
			continue;
		pri = list[i]->detect();
		if (pri > max_pri) {
			max_pri = pri;
			h = list[i];
		}
	}
	return h;
}

/* Only the hooks the platform has replace the defaults. */
static void copy_array(const void *src, void *target, unsigned int size)
{
	unsigned int i, n = size / sizeof(void *);
	const void *const *from = (const void *const *)src;
	const void **to = (const void **)target;

	for (i = 0; i < n; i++)
		if (from[i])
			to[i] = from[i];
}

void install_hypervisor_hooks(const struct hypervisor_x86 *h)
{
	copy_array(&h->init, &x86_init.hyper, sizeof(h->init));
	copy_array(&h->runtime, &x86_platform.hyper, sizeof(h->runtime));
	x86_hyper_type = h->type;
}

extern "C" void __init init_hypervisor_platform(void)
{
	const struct hypervisor_x86 *h;

	h = detect_hypervisor_vendor(hypervisors, sizeof(hypervisors) / sizeof(hypervisors[0]), nopv);
	if (!h)
		return;
	pr_info("Hypervisor detected: %s\n", h->name);
	install_hypervisor_hooks(h);
	x86_init.hyper.init_platform();
}
