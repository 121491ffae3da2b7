/* Host tests of the ACPI table code: the low 4 GiB of physical memory as
 * the firmware leaves it, sparse, reached through the early mappings, with
 * helpers that place recorded tables and build new ones with good
 * checksums. */
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <vector>

#include <host/platform.h>

#include <arch/setup.h>
#include <korvu/acpi.h>

#include "qemu_tables.h"

namespace acpi_firmware {

class FirmwareMemory {
public:
	static constexpr u64 size = 1ULL << 32;

	FirmwareMemory()
	{
		void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
			       0);

		if (p == MAP_FAILED)
			abort();
		mem_ = (u8 *)p;
		host_set_firmware_memory(0, size, mem_);
		boot_params.acpi_rsdp_addr = 0;
	}
	~FirmwareMemory()
	{
		host_set_firmware_memory(0, 0, nullptr);
		munmap(mem_, size);
	}
	FirmwareMemory(const FirmwareMemory &) = delete;
	FirmwareMemory &operator=(const FirmwareMemory &) = delete;

	u8 *at(u64 phys) { return mem_ + phys; }
	void put(u64 phys, const void *p, size_t n) { memcpy(mem_ + phys, p, n); }
	template <size_t N> void place(const qemu_tables::blob (&blobs)[N])
	{
		for (const qemu_tables::blob &b : blobs)
			put(b.phys, b.bytes, b.size);
	}

	/* Makes the byte sum of [phys, phys + len) zero through the byte at
	 * phys + checksum_offset. */
	void seal(u64 phys, u32 len, u32 checksum_offset)
	{
		u8 sum = 0;

		mem_[phys + checksum_offset] = 0;
		for (u32 i = 0; i < len; i++)
			sum = (u8)(sum + mem_[phys + i]);
		mem_[phys + checksum_offset] = (u8)-sum;
	}

	/* A table with a standard header and the given body, sealed. */
	void table(u64 phys, const char *sig, u8 revision, const std::vector<u8> &body)
	{
		struct acpi_table_header h = {};

		memcpy(h.signature, sig, 4);
		h.length = (u32)(sizeof(h) + body.size());
		h.revision = revision;
		memcpy(h.oem_id, "KORVU ", 6);
		memcpy(h.oem_table_id, "TESTTBL ", 8);
		h.oem_revision = 1;
		memcpy(h.asl_compiler_id, "KRVU", 4);
		h.asl_compiler_revision = 1;
		put(phys, &h, sizeof(h));
		if (!body.empty())
			put(phys + sizeof(h), body.data(), body.size());
		seal(phys, h.length, offsetof(struct acpi_table_header, checksum));
	}

	/* A root pointer of revision 0 (RSDT only) or 2 (with an XSDT). */
	void rsdp(u64 phys, u8 revision, u32 rsdt, u64 xsdt)
	{
		struct acpi_table_rsdp r = {};

		memcpy(r.signature, ACPI_SIG_RSDP, 8);
		memcpy(r.oem_id, "KORVU ", 6);
		r.revision = revision;
		r.rsdt_physical_address = rsdt;
		r.length = sizeof(r);
		r.xsdt_physical_address = xsdt;
		put(phys, &r, sizeof(r));
		seal(phys, ACPI_RSDP_CHECKSUM_LENGTH, offsetof(struct acpi_table_rsdp, checksum));
		if (revision >= 2)
			seal(phys, ACPI_RSDP_XCHECKSUM_LENGTH, offsetof(struct acpi_table_rsdp, extended_checksum));
	}

	/* A root table listing the given addresses, 4 or 8 bytes each. */
	void root_table(u64 phys, const char *sig, const std::vector<u64> &tables)
	{
		size_t width = memcmp(sig, ACPI_SIG_XSDT, 4) ? 4 : 8;
		std::vector<u8> body(tables.size() * width);

		for (size_t i = 0; i < tables.size(); i++)
			memcpy(&body[i * width], &tables[i], width);
		table(phys, sig, 1, body);
	}

private:
	u8 *mem_;
};

/* Little-endian bytes of an integer, for building entries. */
template <typename T> void append(std::vector<u8> &v, T value)
{
	for (size_t i = 0; i < sizeof(T); i++)
		v.push_back((u8)(value >> (8 * i)));
}

} // namespace acpi_firmware
