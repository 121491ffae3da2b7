/* Host tests of kexec file loads: what their fixtures share. */
#pragma once

#include <memory>
#include <string>

#include <korvu/ioport.h>
#include <korvu/kexec.h>

/* A System RAM range of the resource tree for
 * the hole search, high above any the host's own tree holds. */
struct HostKexecRam {
	static constexpr unsigned long start = 0x7000000000UL, end = 0x7003ffffffUL;
	struct resource res = {};

	HostKexecRam()
	{
		res.name = "System RAM";
		res.start = start;
		res.end = end;
		res.flags = IORES_F_SYSTEM_RAM | IORES_F_BUSY;
		insert_resource(&iomem_resource, &res);
	}
	~HostKexecRam() { remove_resource(&res); }
	HostKexecRam(const HostKexecRam &) = delete;
	HostKexecRam &operator=(const HostKexecRam &) = delete;
};

struct HostKimageDeleter {
	void operator()(struct kimage *image) const { kimage_free(image); }
};
/* An image freed as a failed or replaced one is. */
using HostKimage = std::unique_ptr<struct kimage, HostKimageDeleter>;

/* Captured kernel lines without their time stamps. */
inline std::string host_log_without_times(const std::string &text)
{
	std::string out;

	for (size_t pos = 0; pos < text.size();) {
		size_t nl = text.find('\n', pos);
		std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl + 1 - pos);
		size_t stamp = line.find("] ");

		if (line.rfind("[", 0) == 0 && stamp != std::string::npos)
			line = line.substr(stamp + 2);
		out += line;
		pos = nl == std::string::npos ? text.size() : nl + 1;
	}
	return out;
}
