// Fuzzing the load check: the input is an instruction stream (8 bytes an
// instruction, at most 512 of them). The check must never crash on it, and
// a program it accepts is run by the interpreter on a context it may not
// touch, with the stack depth the check reported: an accepted program that
// read or wrote outside its frame, or a division left unguarded, shows
// under the sanitizers.
#include <korvu/bpf.h>
#include <korvu/string.h>

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	size_t n = size / sizeof(struct bpf_insn);
	union bpf_attr attr = {};
	struct bpf_prog *fp;
	int err = 0;

	if (n == 0 || n > 512)
		return 0;
	fp = bpf_prog_alloc(bpf_prog_size((u32)n), 0);
	if (!fp)
		return 0;
	memcpy(fp->insnsi, data, n * sizeof(struct bpf_insn));
	fp->len = (u32)n;
	if (bpf_check(&fp, &attr, KERNEL_BPFPTR(&attr), sizeof(attr)) == 0) {
		fp = bpf_prog_select_runtime(fp, &err);
		if (!err)
			(void)bpf_prog_run(fp, (const void *)0x10);
	}
	__bpf_prog_free(fp);
	return 0;
}
