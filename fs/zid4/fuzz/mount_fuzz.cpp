// Fuzzing the mount path on mutated images: the input picks one of a few
// small images made once and overwrites bytes of its metadata; the image
// is mounted read-only through zid4_fill_super and, when it mounts, every
// directory is listed, every name looked up, every file read and every
// link followed, then it is unmounted. Nothing may crash, read out of
// bounds or leak; a refused mount gives one of the errors a damaged image
// may give.
//
// Input: byte 0 picks the image; then records of a 16-bit block index
// (taken modulo the first blocks, where the metadata lives), a 16-bit
// offset in the block, a length byte and that many bytes to write.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../tests/mount_harness.h"
#include "mount_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const std::vector<Zid4FuzzBase> bases = zid4_fuzz_bases();
	if (size < 1)
		return 0;
	const Zid4FuzzBase &base = bases[data[0] % bases.size()];
	std::vector<u8> image(base.image.begin(), base.image.end());
	uint64_t blocks = image.size() / base.block_size;
	uint64_t meta = blocks < 400 ? blocks : 400;
	for (size_t at = 1; at + 5 <= size;) {
		uint64_t b = (data[at] | data[at + 1] << 8) % meta;
		uint32_t off = (data[at + 2] | data[at + 3] << 8) % base.block_size;
		size_t len = data[at + 4];
		at += 5;
		if (len > size - at)
			len = size - at;
		if (off + len > base.block_size)
			len = base.block_size - off;
		memcpy(image.data() + b * base.block_size + off, data + at, len);
		at += len;
	}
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
