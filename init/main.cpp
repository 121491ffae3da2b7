// The spine of start-up: start_kernel calls every subsystem's boot-time
// set-up in a fixed order.
//
// Only the first steps exist so far: the banner, the architecture's set-up
// with the early options, and the in-kernel test run when asked for. The
// machine then stops; the rest of the sequence joins as its services arrive.
#include <arch/setup.h>
#include <korvu/ctype.h>
#include <korvu/debug_exit.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/ktest.h>
#include <korvu/maple_tree.h>
#include <korvu/radix-tree.h>
#include <korvu/string.h>
#include <korvu/utsname.h>

extern "C" {

bool early_boot_irqs_disabled;

/* '-' and '_' are the same in option names. */
static bool parameq(const char *a, const char *b)
{
	for (; *a || *b; a++, b++) {
		char ca = *a == '-' ? '_' : *a;
		char cb = *b == '-' ? '_' : *b;

		if (ca != cb)
			return false;
	}
	return true;
}

static int __init do_early_param(char *param, char *val, const char *unused, void *arg)
{
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		if ((p->early && parameq(param, p->str)) ||
		    (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
			if (p->setup_func(val) != 0)
				pr_warn("Malformed early option '%s'\n", param);
		}
	}
	return 0;
}

/*
 * Splits the command line into name[=value] words, honouring double quotes,
 * and hands each to do_early_param. The full parameter parser takes this
 * over once kernel parameters exist; the words are split the same way.
 */
void __init parse_early_options(char *cmdline)
{
	char *p = cmdline;

	while (*p) {
		char *name, *val = nullptr, *end;
		bool in_quote = false;

		while (isspace(*p))
			p++;
		if (!*p)
			break;
		if (*p == '"') {
			p++;
			in_quote = true;
		}
		name = p;
		for (end = p; *end && (in_quote || !isspace(*end)); end++) {
			if (*end == '"')
				in_quote = !in_quote;
			else if (*end == '=' && !val)
				val = end + 1;
		}
		if (*end)
			*end++ = '\0';
		if (val) {
			val[-1] = '\0';
			if (*val == '"') {
				val++;
				size_t len = strlen(val);
				if (len && val[len - 1] == '"')
					val[len - 1] = '\0';
			}
		} else {
			size_t len = strlen(name);
			if (len && name[len - 1] == '"')
				name[len - 1] = '\0';
		}
		do_early_param(name, val, "early options", nullptr);
		p = end;
	}
}

/* The early pass runs once, on a private copy of the command line. */
void __init parse_early_param(void)
{
	static bool done __initdata;
	static char tmp_cmdline[COMMAND_LINE_SIZE] __initdata;

	if (done)
		return;
	strscpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
	parse_early_options(tmp_cmdline);
	done = true;
}

void __init __noreturn start_kernel(void)
{
	char *command_line;

	asm volatile("cli" ::: "memory");
	early_boot_irqs_disabled = true;

	pr_notice("%s", korvu_banner);
	setup_arch(&command_line);
	maple_tree_init();
	radix_tree_init();

	if (ktest_requested())
		debug_exit(ktest_run_all() ? DEBUG_EXIT_TEST_FAILED : DEBUG_EXIT_HALT);

	pr_notice("start_kernel: no further start-up steps exist yet; halting\n");
	debug_exit(DEBUG_EXIT_HALT);
}

} // extern "C"
