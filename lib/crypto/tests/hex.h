/* Host tests: byte strings written as lower-case hex, for known-answer
 * comparisons. */
#pragma once

#include <string>
#include <vector>

#include <korvu/types.h>

inline std::string hex(const u8 *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}

inline std::vector<u8> unhex(const char *s)
{
	std::vector<u8> out;
	for (; s[0] && s[1]; s += 2)
		out.push_back((u8)std::stoul(std::string(s, 2), nullptr, 16));
	return out;
}
