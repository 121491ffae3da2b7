// The BLAKE2s dispatcher on x86: the vector forms inside kernel
// vector-unit sections where the processor has them and the context may
// use the unit, the portable form otherwise. The switches are set once,
// at start-up, from the boot processor's features.
#include <arch/cpufeature.h>
#include <arch/fpu/api.h>
#include <arch/fpu/types.h>
#include <crypto/blake2s.h>
#include <korvu/init.h>
#include <korvu/jump_label.h>

DEFINE_STATIC_KEY_FALSE(blake2s_use_ssse3);
DEFINE_STATIC_KEY_FALSE(blake2s_use_avx512);

// Blocks per vector-unit section: 4 KiB of input keeps each stretch with
// pre-emption off short.
static constexpr size_t BLAKE2S_SECTION_BLOCKS = 4096 / BLAKE2S_BLOCK_SIZE;

extern "C" void blake2s_compress(struct blake2s_state *state, const u8 *block, size_t nblocks, u32 inc)
{
	if (!static_branch_unlikely(&blake2s_use_ssse3) || !irq_fpu_usable()) {
		blake2s_compress_generic(state, block, nblocks, inc);
		return;
	}
	while (nblocks) {
		const size_t blocks = nblocks < BLAKE2S_SECTION_BLOCKS ? nblocks : BLAKE2S_SECTION_BLOCKS;

		kernel_fpu_begin_mask(KFPU_MXCSR);
		if (static_branch_unlikely(&blake2s_use_avx512))
			blake2s_compress_avx512(state, block, blocks, inc);
		else
			blake2s_compress_ssse3(state, block, blocks, inc);
		kernel_fpu_end();
		nblocks -= blocks;
		block += blocks * BLAKE2S_BLOCK_SIZE;
	}
}

static int __init blake2s_mod_init(void)
{
	if (boot_cpu_has(X86_FEATURE_SSSE3))
		static_branch_enable(&blake2s_use_ssse3);
	if (boot_cpu_has(X86_FEATURE_AVX) && boot_cpu_has(X86_FEATURE_AVX2) && boot_cpu_has(X86_FEATURE_AVX512F) &&
	    boot_cpu_has(X86_FEATURE_AVX512VL) &&
	    cpu_has_xfeatures(XFEATURE_MASK_SSE | XFEATURE_MASK_YMM | XFEATURE_MASK_AVX512, nullptr))
		static_branch_enable(&blake2s_use_avx512);
	return 0;
}

subsys_initcall(blake2s_mod_init);
