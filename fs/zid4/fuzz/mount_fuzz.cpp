// Fuzzing the mount path on mutated images: the input picks one of a few
// small images made once and overwrites bytes of its metadata; the image
// is mounted read-only through zid4_fill_super and, when it mounts, every
// directory is listed, every name looked up, every file read and every
// link followed, then it is unmounted. Nothing may crash, read out of
// bounds or leak; a refused mount gives one of the errors a damaged image
// may give.
//
// Input: byte 0 picks the image; the rest is the shared mutation records
// of zid4-image's fuzz_images.h.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../tests/mount_harness.h"
#include "fuzz/fuzz_images.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* The images a read-only mount accepts: checksums on and off, 1 KiB
	   and 4 KiB blocks, and one whose journal needs recovery. */
	static const std::vector<zid4img::FuzzBase> bases = zid4img::make_fuzz_bases({
		{2 << 20, 1024, {"^has_journal"}, false, false},
		{2 << 20, 1024, {"^has_journal", "^metadata_csum", "uninit_bg", "^64bit"}, false, false},
		{8 << 20, 4096, {"^has_journal", "bigalloc", "meta_bg"}, false, false},
		{3 << 20, 1024, {}, true, false},
	});
	if (size < 1)
		return 0;
	std::vector<u8> image = zid4img::mutate_fuzz_base(bases[data[0] % bases.size()], data, size);
	mount_harness::Mount m;
	/* A damaged image's errors must not panic the fuzzer. */
	int err = m.mount(image, SB_RDONLY, "errors=continue");
	if (err) {
		if (!mount_harness::expected_error(err))
			abort();
		return 0;
	}
	mount_harness::walk(m.sb->s_root, 0);
	return 0;
}
