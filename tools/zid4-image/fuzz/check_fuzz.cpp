// Fuzzing the checker (and the journal replay) on mutated images: the
// input picks one of a few small images made once, then overwrites bytes
// of its metadata; the check must end with its report, never crash, read
// out of bounds or hang.
//
// Input: byte 0 picks the image (low bits) and whether to replay (top
// bit); the rest is the shared mutation records of fuzz_images.h.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "check.h"
#include "fuzz_images.h"
#include "reader.h"

using namespace zid4img;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const std::vector<FuzzBase> bases = make_fuzz_bases({
		{2 << 20, 1024, {"^has_journal", "orphan_file", "mmp"}, false, false},
		{3 << 20, 1024, {"quota", "project"}, true, true},
		{2 << 20, 1024, {"^has_journal", "^metadata_csum", "uninit_bg", "^64bit", "inline_data"}, false, false},
		{8 << 20, 4096, {"^has_journal", "bigalloc", "meta_bg"}, false, false},
	});
	if (size < 1)
		return 0;
	MemDevice dev(mutate_fuzz_base(bases[data[0] % bases.size()], data, size));
	CheckOptions o;
	o.replay = data[0] & 0x80;
	CheckResult r = check_image(dev, o);
	(void)r;
	return 0;
}
