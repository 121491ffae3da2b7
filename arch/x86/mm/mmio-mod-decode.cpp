// Decoding the instruction that touched a traced MMIO page: whether it
// reads or writes, how wide the access is, and the value written (or,
// after a read, where the value landed). Only the move-class
// instructions drivers use on device registers are known.
#include <korvu/mmiotrace.h>
#include <korvu/printk.h>
#include <korvu/string.h>
#include <arch/ptrace.h>

// Whether opcode is in the table.
template <size_t N> static bool in_table(const unsigned short (&table)[N], unsigned int opcode)
{
	for (unsigned short op : table)
		if (op == opcode)
			return true;
	return false;
}

extern "C" {

struct prefix_bits {
	unsigned shorted : 1;
	unsigned enlarged : 1;
	unsigned rexr : 1;
	unsigned rex : 1;
};

static const unsigned char prefix_codes[] = {
	0x66, 0x67, 0x2e, 0x3e, 0x26, 0x64, 0x65, 0x36, 0xf0, 0xf3, 0xf2, 0x40, 0x41, 0x42,
	0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f,
};
static const unsigned short reg_rop[] = {0x8a, 0x8b, 0xb60f, 0xb70f, 0xbe0f, 0xbf0f};
static const unsigned short reg_wop[] = {0x88, 0x89, 0xaa, 0xab};
static const unsigned short imm_wop[] = {0xc6, 0xc7};
static const unsigned short rw8[] = {0xc6, 0x88, 0x8a, 0xaa};
static const unsigned short rw32[] = {0xc7, 0x89, 0x8b, 0xb60f, 0xb70f, 0xbe0f, 0xbf0f, 0xab};
static const unsigned short mw8[] = {0xc6, 0x88, 0x8a, 0xb60f, 0xbe0f, 0xaa};
static const unsigned short mw16[] = {0xb70f, 0xbf0f};
static const unsigned short mw32[] = {0xc7};
static const unsigned short mw64[] = {0x89, 0x8b, 0xab};

static int skip_prefix(const unsigned char *addr, struct prefix_bits *prf)
{
	const unsigned char *p = addr;
	bool found;

	prf->shorted = prf->enlarged = prf->rexr = prf->rex = 0;
	do {
		found = false;
		for (unsigned char code : prefix_codes) {
			if (*p != code)
				continue;
			if (code == 0x66)
				prf->shorted = 1;
			if ((code & 0xf8) == 0x48)
				prf->enlarged = 1;
			if ((code & 0xf4) == 0x44)
				prf->rexr = 1;
			if ((code & 0xf0) == 0x40)
				prf->rex = 1;
			p++;
			found = true;
			break;
		}
	} while (found);
	return (int)(p - addr);
}

// The opcode after the prefixes (a two-byte one as its little-endian
// word) and where the ModRM byte is.
static unsigned int get_opcode(const unsigned char *addr, const unsigned char **modrm)
{
	if (addr[0] == 0x0f) {
		*modrm = addr + 2;
		return (unsigned int)(addr[0] | addr[1] << 8);
	}
	*modrm = addr + 1;
	return addr[0];
}

static unsigned int decode(unsigned long ins_addr, struct prefix_bits *prf, const unsigned char **modrm)
{
	const unsigned char *p = (const unsigned char *)ins_addr;

	p += skip_prefix(p, prf);
	return get_opcode(p, modrm);
}

enum reason_type get_ins_type(unsigned long ins_addr)
{
	struct prefix_bits prf;
	const unsigned char *modrm;
	unsigned int opcode = decode(ins_addr, &prf, &modrm);

	if (in_table(reg_rop, opcode))
		return REG_READ;
	if (in_table(reg_wop, opcode))
		return REG_WRITE;
	if (in_table(imm_wop, opcode))
		return IMM_WRITE;
	return OTHERS;
}

static unsigned int get_ins_reg_width_of(unsigned int opcode, const struct prefix_bits *prf)
{
	if (in_table(rw8, opcode))
		return 1;
	if (in_table(rw32, opcode))
		return prf->shorted ? 2 : prf->enlarged ? 8 : 4;
	pr_err("mmiotrace: Unknown opcode 0x%02x\n", opcode);
	return 0;
}

unsigned int get_ins_reg_width(unsigned long ins_addr)
{
	struct prefix_bits prf;
	const unsigned char *modrm;
	unsigned int opcode = decode(ins_addr, &prf, &modrm);

	return get_ins_reg_width_of(opcode, &prf);
}

unsigned int get_ins_mem_width(unsigned long ins_addr)
{
	struct prefix_bits prf;
	const unsigned char *modrm;
	unsigned int opcode = decode(ins_addr, &prf, &modrm);

	if (in_table(mw8, opcode))
		return 1;
	if (in_table(mw16, opcode))
		return 2;
	if (in_table(mw32, opcode))
		return prf.shorted ? 2 : 4;
	if (in_table(mw64, opcode))
		return prf.shorted ? 2 : prf.enlarged ? 8 : 4;
	pr_err("mmiotrace: Unknown opcode 0x%02x\n", opcode);
	return 0;
}

unsigned long *get_reg_w32(int no, struct pt_regs *regs) { return pt_regs_nr(regs, no); }

// A byte register: numbers 4-7 without a REX prefix are the second
// bytes of ax, cx, dx and bx.
static unsigned char *get_reg_w8(int no, bool rex, struct pt_regs *regs)
{
	if (!rex && no >= 4 && no <= 7)
		return (unsigned char *)get_reg_w32(no - 4, regs) + 1;
	return (unsigned char *)get_reg_w32(no, regs);
}

unsigned long get_ins_reg_val(unsigned long ins_addr, struct pt_regs *regs)
{
	struct prefix_bits prf;
	const unsigned char *modrm;
	unsigned int opcode = decode(ins_addr, &prf, &modrm);
	int reg;

	if (!in_table(reg_rop, opcode) && !in_table(reg_wop, opcode)) {
		pr_err("mmiotrace: Not a register instruction, opcode 0x%02x\n", opcode);
		return 0;
	}
	if (opcode == 0xaa || opcode == 0xab)
		reg = 0;
	else
		reg = ((*modrm >> 3) & 7) | (prf.rexr << 3);
	switch (get_ins_reg_width_of(opcode, &prf)) {
	case 1:
		return *get_reg_w8(reg, prf.rex, regs);
	case 2:
		return *(unsigned short *)get_reg_w32(reg, regs);
	case 4:
		return *(unsigned int *)get_reg_w32(reg, regs);
	case 8:
		return *get_reg_w32(reg, regs);
	default:
		pr_err("mmiotrace: Error width# %d\n", reg);
		return 0;
	}
}

unsigned long get_ins_imm_val(unsigned long ins_addr)
{
	struct prefix_bits prf;
	const unsigned char *modrm;
	unsigned int opcode = decode(ins_addr, &prf, &modrm);
	const unsigned char *p;
	int mod, rm;

	if (!in_table(imm_wop, opcode)) {
		pr_err("mmiotrace: Not an immediate instruction, opcode 0x%02x\n", opcode);
		return 0;
	}
	mod = *modrm >> 6;
	rm = *modrm & 7;
	p = modrm + 1;
	switch (mod) {
	case 0:
		if (rm == 5)
			p += 4;
		break;
	case 1:
		p += 1;
		break;
	case 2:
		p += 4;
		break;
	default:
		pr_err("mmiotrace: not a memory access instruction at 0x%lx, rm_mod=0x%02x\n", ins_addr, *modrm);
		break;
	}
	unsigned int width = get_ins_reg_width_of(opcode, &prf);
	unsigned long val = 0;

	if (width != 1 && width != 2 && width != 4 && width != 8) {
		pr_err("mmiotrace: Error: width.\n");
		return 0;
	}
	// Little-endian: the low bytes of val.
	memcpy(&val, p, width);
	return val;
}

} // extern "C"
