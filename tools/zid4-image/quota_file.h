// Quota files of the tree format: made from per-owner usage at mkfs time
// and read back by the check, independently of the kernel's code.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zid4img {

struct QuotaUsage {
	uint64_t bytes = 0;
	uint64_t inodes = 0;
};

// Identifiers of one type and their usage.
using QuotaTable = std::map<uint32_t, QuotaUsage>;

// The file's bytes: header, an empty-limit entry per identifier.
std::vector<uint8_t> make_quota_file(int type, const QuotaTable &usage);

// Entries of a file; false with *error set when its structure is damaged.
bool parse_quota_file(int type, const std::vector<uint8_t> &file, QuotaTable *out, std::string *error);

} // namespace zid4img
