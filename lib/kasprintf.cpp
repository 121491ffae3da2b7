// Formatting into a freshly allocated string of exactly the needed size.
#include <korvu/kernel.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

extern "C" {

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
	unsigned int first, second;
	char *p;
	va_list aq;

	va_copy(aq, ap);
	first = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);

	p = (char *)kmalloc(first + 1, gfp);
	if (!p)
		return nullptr;

	second = vsnprintf(p, first + 1, fmt, ap);
	/* The arguments changed between the two passes. */
	WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)",
	     first, second, fmt);
	return p;
}

/* A format without conversions, or exactly "%s", is handed back without a
 * copy when it lies in read-only data; free the result with kfree_const. */
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap)
{
	if (!strchr(fmt, '%'))
		return kstrdup_const(fmt, gfp);
	if (!strcmp(fmt, "%s"))
		return kstrdup_const(va_arg(ap, const char *), gfp);
	return kvasprintf(gfp, fmt, ap);
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	char *p;

	va_start(ap, fmt);
	p = kvasprintf(gfp, fmt, ap);
	va_end(ap);
	return p;
}

} // extern "C"
