// Scripts: a file whose first line starts with "#!" runs the program that
// line names, with the line's one optional argument and the script's own
// path in front of the caller's arguments. The loader only rewrites the
// argument list and hands the execution over; the image is replaced by
// the loader of the final program.
#include <korvu/binfmts.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/module.h>

#include "binfmt_script_internal.h"

extern "C" int load_script(struct korvu_binprm *bprm)
{
	struct script_line line;
	struct file *file;
	int retval;

	retval = script_parse_line(bprm->buf, &line);
	if (retval)
		return retval;

	// The interpreter opens the script by its path; a descriptor path
	// that closes on exec would be gone by then.
	if (bprm->interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE)
		return -ENOENT;

	// The interpreter gets: its own name, the optional argument, the
	// script's path, then the caller's argv[1] onward. The stack grows
	// down, so they are pushed in reverse.
	retval = remove_arg_zero(bprm);
	if (retval)
		return retval;
	retval = copy_string_kernel(bprm->interp, bprm);
	if (retval < 0)
		return retval;
	bprm->argc++;
	if (line.arg) {
		retval = copy_string_kernel(line.arg, bprm);
		if (retval < 0)
			return retval;
		bprm->argc++;
	}
	retval = copy_string_kernel(line.name, bprm);
	if (retval)
		return retval;
	bprm->argc++;
	retval = bprm_change_interp(line.name, bprm);
	if (retval < 0)
		return retval;

	file = open_exec(line.name);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	bprm->interpreter = file;
	return 0;
}

static struct korvu_binfmt script_format = {
	.lh = LIST_HEAD_INIT(script_format.lh),
	.module = THIS_MODULE,
	.load_binary = load_script,
	.load_shlib = nullptr,
	.core_dump = nullptr,
	.min_coredump = 0,
};

extern "C" int init_script_binfmt(void)
{
	register_binfmt(&script_format);
	return 0;
}
