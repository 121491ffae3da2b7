// Making an image: options, and the one entry point.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "device.h"
#include "source_tree.h"

namespace zid4img {

struct MakeOptions {
	uint64_t size = 0;		       // bytes
	uint32_t block_size = 0;	       // 0: 1 KiB below 512 MiB, 4 KiB above
	std::vector<std::string> features;     // -O items, "name" or "^name", in order
	std::string source_dir;		       // -d
	const SourceNode *source = nullptr;    // a tree given directly (tests)
	uint64_t journal_size = 0;	       // bytes, 0: chosen from the size
	uint32_t inode_size = 256;
	std::string uuid;		       // textual, empty: random
	std::map<std::string, std::string> extended; // -E name=value
	bool quiet = true;
};

// Parses "SIZE[KMGT]" (bytes; a plain number of -j is MiB, see main).
uint64_t parse_size(const std::string &s, uint64_t unit);

// Parses the -E list "a=b,c=d,e" into the map (a bare name means "1").
void parse_extended(const std::string &list, std::map<std::string, std::string> *out);

// Makes the file system on the device (which must be all zeros and of
// the options' size). Throws Fatal with the reason when it cannot.
void make_filesystem(Device &dev, const MakeOptions &opts);

// The features -O names, in the tool's order: whether the tool can make
// an image with it, whether `make` turns it on unless told "^name", and
// for a second name of a feature the first one.
struct FeatureInfo {
	std::string name;
	bool supported;
	bool by_default;
	std::string same_as;
};
std::vector<FeatureInfo> feature_list();

// Parses a textual UUID (with or without dashes).
bool parse_uuid(const std::string &s, uint8_t out[16]);
std::string format_uuid(const uint8_t uuid[16]);

} // namespace zid4img
