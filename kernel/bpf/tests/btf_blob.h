// A type blob built record by record for the tests, with a header whose
// fields a case may override.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <korvu/btf.h>

namespace btf_blob {

constexpr u32 info(u32 kind, u32 vlen = 0, bool kflag = false) { return kind << 24 | vlen | (u32)kflag << 31; }
constexpr u32 int_data(u32 bits, u32 offset = 0, u32 encoding = 0) { return encoding << 24 | offset << 16 | bits; }

// A blob under construction: type words, a string table starting with the
// empty string, and a header whose fields the cases may override.
struct Blob {
	std::vector<u32> types;
	std::string strings = std::string(1, '\0');
	u32 nr = 0;
	// Header overrides, applied after the natural layout is computed.
	std::function<void(struct btf_header &, std::vector<u8> &)> fix;
	u32 hdr_len = sizeof(struct btf_header);

	u32 str(const std::string &s)
	{
		u32 off = (u32)strings.size();

		strings += s;
		strings += '\0';
		return off;
	}
	// Appends a record and returns its id.
	u32 add(std::initializer_list<u32> words)
	{
		types.insert(types.end(), words);
		return ++nr;
	}
	u32 add_int(const std::string &name = "int", u32 size = 4, u32 data = int_data(32, 0, 1))
	{
		return add({str(name), info(BTF_KIND_INT), size, data});
	}
	std::vector<u8> bytes() const
	{
		struct btf_header hdr = {};
		std::vector<u8> out(hdr_len + types.size() * 4 + strings.size());

		hdr.magic = BTF_MAGIC;
		hdr.version = BTF_VERSION;
		hdr.hdr_len = hdr_len;
		hdr.type_off = 0;
		hdr.type_len = (u32)types.size() * 4;
		hdr.str_off = hdr.type_len;
		hdr.str_len = (u32)strings.size();
		std::copy(types.begin(), types.end(), (u32 *)(out.data() + hdr_len));
		std::copy(strings.begin(), strings.end(), out.begin() + hdr_len + types.size() * 4);
		if (fix)
			fix(hdr, out);
		memcpy(out.data(), &hdr, sizeof(hdr));
		return out;
	}
};

} // namespace btf_blob
