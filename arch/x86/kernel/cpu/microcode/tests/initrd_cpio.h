/* Test-side RAM disks: a newc archive with one member, as the loader
 * finds its update file in. */
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <korvu/types.h>

namespace microcode_test {

/* A newc archive with one member. */
inline std::vector<u8> cpio(const std::string &name, const std::vector<u8> &data)
{
	std::vector<u8> out;
	auto add = [&out](const std::string &member, const std::vector<u8> &body) {
		char hdr[111];
		snprintf(hdr, sizeof(hdr), "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1, 0100644, 0,
			 0, 1, 0, (unsigned)body.size(), 0, 0, 0, 0, (unsigned)member.size() + 1, 0);
		out.insert(out.end(), hdr, hdr + 110);
		out.insert(out.end(), member.begin(), member.end());
		out.push_back(0);
		while (out.size() % 4)
			out.push_back(0);
		out.insert(out.end(), body.begin(), body.end());
		while (out.size() % 4)
			out.push_back(0);
	};
	add(name, data);
	add("TRAILER!!!", {});
	return out;
}

} // namespace microcode_test
