/* Boot-only code and data, and the registration of boot options. */
#pragma once

#include <korvu/compiler.h>

#ifdef __KORVU_HOST__
#define __init
#define __initdata
#define __initconst
#else
#define __init __section(".init.text") __cold
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#endif

/* A boot option handler: the option's name ("name=" when it takes a value),
 * the handler (given the text after the name), and whether it runs in the
 * early pass of the command line. */
struct obs_kernel_param {
	const char *str;
	int (*setup_func)(char *);
	int early;
};

#define __setup_param(str, unique_id, fn, early)                                  \
	static const char __setup_str_##unique_id[] __initconst __aligned(1) = str; \
	static const struct obs_kernel_param __setup_##unique_id __used            \
		__section(".init.setup") __aligned(sizeof(long)) = {               \
			__setup_str_##unique_id, fn, early}

/* A handler run in the ordinary pass; it returns 1 when it consumed the
 * option. */
#define __setup(str, fn) __setup_param(str, fn, fn, 0)

/* A handler run in the early pass; it returns 0 or a negative error. */
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

extern "C" {
extern const struct obs_kernel_param __setup_start[], __setup_end[];

void parse_early_param(void);
void parse_early_options(char *cmdline);
}
