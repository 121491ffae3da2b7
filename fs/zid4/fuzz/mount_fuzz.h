// The images the mount fuzzer mutates, made once by zid4-image's library.
#pragma once

#include <cstdint>
#include <vector>

struct Zid4FuzzBase {
	std::vector<uint8_t> image;
	uint32_t block_size;
};

std::vector<Zid4FuzzBase> zid4_fuzz_bases();
