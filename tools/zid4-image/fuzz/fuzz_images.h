// The small images the zid4 fuzzers mutate, and the one mutation format
// they share, so the checker's and the kernel mount's fuzzers read an
// input the same way. Only <vector> here: the mount fuzzer includes this
// beside the kernel's headers, whose printf family clashes with <string>'s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zid4img {

struct FuzzRecipe {
	uint64_t size;
	uint32_t block_size;
	std::vector<const char *> features; // names as the image tool takes them
	bool transaction; // a committed transaction left in the log
	bool revoke;	  // and a revoke record in it
};

struct FuzzBase {
	std::vector<uint8_t> image;
	uint32_t block_size;
};

// One image per recipe, all from the same tree of files: holes and runs,
// a directory big enough for a hashed index, short and long symlinks, a
// hard link, special files and files with extended attributes.
std::vector<FuzzBase> make_fuzz_bases(const std::vector<FuzzRecipe> &recipes);

// After byte 0 (the fuzzer's own choices), records of a 16-bit block
// index (taken modulo the first blocks, where the metadata lives), a
// 16-bit offset in the block, a length byte and that many bytes to write.
std::vector<uint8_t> mutate_fuzz_base(const FuzzBase &base, const uint8_t *data, size_t size);

} // namespace zid4img
