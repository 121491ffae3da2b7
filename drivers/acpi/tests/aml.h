/* Host tests of the AML interpreter: byte code written from the opcode
 * encodings with a few builders, and a namespace that loads it as a
 * definition block's body and evaluates names in it. */
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <arch/irqflags.h>
#include <host/log_capture.h>

#include "../interpreter/dispatch.h"
#include "../interpreter/internal.h"

#include <korvu/acpi.h>
#include <korvu/slab.h>

namespace aml {

using bytes = std::string;

inline bytes b(std::initializer_list<int> v)
{
	bytes s;

	for (int c : v)
		s.push_back((char)c);
	return s;
}

/* PkgLength in front of body: the length counts its own bytes too. */
inline bytes pkg(const bytes &body)
{
	size_t n = body.size();

	if (n + 1 < 0x40)
		return b({(int)(n + 1)}) + body;
	if (n + 2 < 0x1000) {
		size_t t = n + 2;
		return b({(int)(0x40 | (t & 0xf)), (int)(t >> 4)}) + body;
	}
	size_t t = n + 3;
	return b({(int)(0x80 | (t & 0xf)), (int)((t >> 4) & 0xff), (int)(t >> 12)}) + body;
}

/* A bare PkgLength value, as field lists give bit counts. */
inline bytes length(unsigned n)
{
	if (n < 0x40)
		return b({(int)n});
	if (n < 0x1000)
		return b({(int)(0x40 | (n & 0xf)), (int)(n >> 4)});
	return b({(int)(0x80 | (n & 0xf)), (int)((n >> 4) & 0xff), (int)(n >> 12)});
}

inline bytes byte_const(unsigned v) { return b({0x0a, (int)v}); }
inline bytes word(unsigned v) { return b({0x0b, (int)(v & 0xff), (int)(v >> 8)}); }
inline bytes dword(unsigned long v)
{
	return b({0x0c, (int)(v & 0xff), (int)((v >> 8) & 0xff), (int)((v >> 16) & 0xff), (int)((v >> 24) & 0xff)});
}
inline bytes qword(unsigned long long v)
{
	bytes s = b({0x0e});

	for (int i = 0; i < 8; i++)
		s.push_back((char)(v >> (8 * i)));
	return s;
}
inline bytes str(const std::string &s) { return b({0x0d}) + s + bytes(1, '\0'); }
inline bytes buffer(const bytes &init) { return b({0x11}) + pkg(byte_const((unsigned)init.size()) + init); }
inline bytes package(unsigned count, const bytes &elements) { return b({0x12}) + pkg(b({(int)count}) + elements); }
inline bytes name(const std::string &n, const bytes &value) { return b({0x08}) + n + value; }
inline bytes method(const std::string &n, int flags, const bytes &body) { return b({0x14}) + pkg(n + b({flags}) + body); }
inline bytes scope(const std::string &n, const bytes &body) { return b({0x10}) + pkg(n + body); }
inline bytes device(const std::string &n, const bytes &body) { return b({0x5b, 0x82}) + pkg(n + body); }
inline bytes ret(const bytes &v) { return b({0xa4}) + v; }
inline bytes store(const bytes &v, const bytes &target) { return b({0x70}) + v + target; }
inline bytes if_(const bytes &pred, const bytes &body) { return b({0xa0}) + pkg(pred + body); }
inline bytes else_(const bytes &body) { return b({0xa1}) + pkg(body); }
inline bytes while_(const bytes &pred, const bytes &body) { return b({0xa2}) + pkg(pred + body); }
inline bytes local(int i) { return b({0x60 + i}); }
inline bytes arg(int i) { return b({0x68 + i}); }
/* A binary operator with no target. */
inline bytes op2(int op, const bytes &x, const bytes &y) { return b({op}) + x + y + b({0}); }
inline const bytes zero = b({0x00}), one = b({0x01}), ones = b({0xff});

/* A definition block: the standard header, sealed, then body. */
inline bytes table(const char *sig, const bytes &body, const char *oem_table_id = "TESTTBL ")
{
	struct acpi_table_header h = {};

	memcpy(h.signature, sig, 4);
	h.length = (u32)(sizeof(h) + body.size());
	h.revision = 2;
	memcpy(h.oem_id, "KORVU ", 6);
	memcpy(h.oem_table_id, oem_table_id, 8);
	memcpy(h.asl_compiler_id, "KRVU", 4);
	bytes t = bytes((const char *)&h, sizeof(h)) + body;
	u8 sum = 0;

	for (char c : t)
		sum = (u8)(sum + (u8)c);
	t[offsetof(struct acpi_table_header, checksum)] = (char)-sum;
	return t;
}

/* A register in the I/O space, as the FADT describes one. */
inline struct acpi_generic_address io_register(u64 port, u8 width)
{
	struct acpi_generic_address g = {};

	g.space_id = ACPI_ADR_SPACE_SYSTEM_IO;
	g.bit_width = width;
	g.address = port;
	return g;
}

/* A namespace loaded from one body; the interpreter's state is emptied
 * again when the test is done. */
class Namespace : public ::testing::Test {
protected:
	void TearDown() override
	{
		LogCapture log;

		/* The host keeps one interrupt flag for all threads: the saves
		 * and restores of a test's threads may interleave and leave it
		 * off, which the shutdown's cache destruction must not see. */
		local_irq_enable();
		acpi_terminate();
		/* Every record goes with the namespace: one still in the
		 * interpreter's caches at the end was lost. */
		EXPECT_EQ(log.text().find("Slab cache still has objects"), std::string::npos) << log.text();
		if (owner_)
			acpi_ut_release_owner_id(&owner_);
		acpi_ut_set_integer_width(2);
	}

	acpi_status load(const bytes &body, u8 revision = 2)
	{
		body_ = body;
		acpi_ut_set_integer_width(revision);
		acpi_status status = acpi_initialize_subsystem();

		if (ACPI_FAILURE(status))
			return status;
		acpi_ex_enter_interpreter();
		acpi_ev_install_region_handlers();
		if (!owner_)
			acpi_ut_allocate_owner_id(&owner_);
		status = acpi_ns_execute_table((const u8 *)body_.data(), (u32)body_.size(), nullptr, owner_);
		acpi_ex_exit_interpreter();
		/* As after a table's load: the names of its packages resolve. */
		if (ACPI_SUCCESS(status))
			status = acpi_ns_initialize_objects();
		return status;
	}

	/* The value of path as an external object, in out_; its status. */
	acpi_status eval(const char *path, struct acpi_object_list *args = nullptr)
	{
		result_ = {ACPI_ALLOCATE_BUFFER, nullptr};
		kept_.push_back(nullptr);
		acpi_status status = acpi_evaluate_object(nullptr, path, args, &result_);

		kept_.back() = result_.pointer;
		return status;
	}
	const union acpi_object *out() const { return (const union acpi_object *)result_.pointer; }

	/* An integer result, or a failure in the test. */
	u64 integer(const char *path)
	{
		unsigned long long v = 0;

		EXPECT_EQ(acpi_evaluate_integer(nullptr, path, nullptr, &v), (acpi_status)AE_OK) << path;
		return v;
	}

	~Namespace() override
	{
		for (void *p : kept_)
			ACPI_FREE(p);
	}

	bytes body_;
	u16 owner_ = 0;
	struct acpi_buffer result_ = {};
	std::vector<void *> kept_;
};

} // namespace aml
