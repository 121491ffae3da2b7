// Copies that survive a machine check on the source: the careful byte-
// and word-wise copy where machine-check recovery needs it, REP MOVSB on
// processors with fast strings, else a plain copy.
#include <arch/cpufeature.h>
#include <arch/uaccess.h>
#include <korvu/string.h>

extern "C" {

/* Off at boot; the machine-check code switches it on for processors whose
 * recovery needs the careful copy. */
static bool copy_mc_fragile_key;

void enable_copy_mc_fragile(void) { copy_mc_fragile_key = true; }

unsigned long copy_mc_to_kernel(void *dst, const void *src, unsigned int len)
{
	if (copy_mc_fragile_key)
		return copy_mc_fragile(dst, src, len);
	if (boot_cpu_has(X86_FEATURE_ERMS))
		return copy_mc_enhanced_fast_string(dst, src, len);
	memcpy(dst, src, len);
	return 0;
}

unsigned long copy_mc_to_user(void *dst, const void *src, unsigned int len)
{
	unsigned long ret;

	if (copy_mc_fragile_key) {
		__uaccess_begin();
		ret = copy_mc_fragile(dst, src, len);
		__uaccess_end();
		return ret;
	}
	if (boot_cpu_has(X86_FEATURE_ERMS)) {
		__uaccess_begin();
		ret = copy_mc_enhanced_fast_string(dst, src, len);
		__uaccess_end();
		return ret;
	}
	return copy_user_generic(dst, src, len);
}

} // extern "C"
