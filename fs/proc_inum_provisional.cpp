// Inode numbers of namespace files.
//
// Provisional: stands in for the numbers /proc hands out to namespace
// files until /proc exists: unique values from 0xF0000000 upwards, reused
// after release.
#include <korvu/compiler.h>
#include <korvu/gfp.h>
#include <korvu/idr.h>
#include <korvu/types.h>
#include <korvu/proc_ns.h>

#define PROC_DYNAMIC_FIRST 0xF0000000U

static DEFINE_IDA(proc_inum_ida);

extern "C" {

__weak int proc_alloc_inum(unsigned int *inum)
{
	int i = ida_alloc_max(&proc_inum_ida, UINT_MAX - PROC_DYNAMIC_FIRST, GFP_KERNEL);

	if (i < 0)
		return i;
	*inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
	return 0;
}

__weak void proc_free_inum(unsigned int inum) { ida_free(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST); }

} // extern "C"
