// x86-64 module relocation and finalisation. Relocations are applied to a
// module whose memory is still writable with plain stores, and to a formed
// module (late relocations of live patches) through the text-poking
// service. Every place must lie inside its section and hold zeros before
// it is written. Finalisation patches the module's alternatives and
// mitigation sites for this processor and registers its unwind tables.
#include <arch/alternative.h>
#include <arch/text-patching.h>
#include <arch/unwind.h>
#include <korvu/errno.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/string.h>

#include "../../../kernel/module/internal.h"

extern "C" {

typedef void *(*write_fn)(void *dest, const void *src, size_t len);

static void *plain_write(void *dest, const void *src, size_t len) { return memcpy(dest, src, len); }

static int write_relocate_add(Elf64_Shdr *sechdrs, const char *strtab, unsigned int symindex, unsigned int relsec,
			      struct module *me, write_fn write, bool apply)
{
	Elf64_Rela *rel = (Elf64_Rela *)(unsigned long)sechdrs[relsec].sh_addr;
	const Elf64_Shdr *target = &sechdrs[sechdrs[relsec].sh_info];
	const Elf64_Shdr *symsec = &sechdrs[symindex];
	u64 nsyms = symsec->sh_size / sizeof(Elf64_Sym);

	for (unsigned long i = 0; i < sechdrs[relsec].sh_size / sizeof(*rel); i++) {
		u64 symidx = ELF64_R_SYM(rel[i].r_info);
		unsigned int type = ELF64_R_TYPE(rel[i].r_info);
		const Elf64_Sym *sym;
		void *loc;
		u64 val;
		size_t size;

		/* A relocation naming no symbol of the table, or a place
		 * outside its section, is a malformed image. */
		if (symidx >= nsyms) {
			pr_err("module: %s: relocation %lu names symbol %llu of %llu\n", me->name, i,
			       (unsigned long long)symidx, (unsigned long long)nsyms);
			return -ENOEXEC;
		}
		sym = (const Elf64_Sym *)(unsigned long)symsec->sh_addr + symidx;
		val = sym->st_value + rel[i].r_addend;

		switch (type) {
		case R_X86_64_NONE:
			continue;
		case R_X86_64_64:
			size = 8;
			break;
		case R_X86_64_32:
			if (val != (u32)val)
				goto overflow;
			size = 4;
			break;
		case R_X86_64_32S:
			if ((s64)val != (s32)val)
				goto overflow;
			size = 4;
			break;
		case R_X86_64_PC32:
		case R_X86_64_PLT32:
		case R_X86_64_PC64:
			size = type == R_X86_64_PC64 ? 8 : 4;
			break;
		default:
			pr_err("module: %s: Unknown rela relocation: %llu\n", me->name, (unsigned long long)type);
			return -ENOEXEC;
		}
		if (rel[i].r_offset > target->sh_size || size > target->sh_size - rel[i].r_offset) {
			pr_err("module: %s: relocation %lu at offset %llx past its section\n", me->name, i,
			       (unsigned long long)rel[i].r_offset);
			return -ENOEXEC;
		}
		loc = (void *)(target->sh_addr + rel[i].r_offset);
		if (type == R_X86_64_PC32 || type == R_X86_64_PLT32 || type == R_X86_64_PC64)
			val -= (u64)loc;

		if (apply) {
			static const u8 zero[8] = {};

			if (memcmp(loc, zero, size)) {
				pr_err("module: x86/modules: Invalid relocation target, existing value is nonzero for type %d, loc %p, val %llx\n",
				       (int)type, loc, (unsigned long long)val);
				return -ENOEXEC;
			}
			write(loc, &val, size);
		} else {
			static const u8 zero[8] = {};

			if (memcmp(loc, &val, size)) {
				pr_warn("module: x86/modules: Invalid relocation target, existing value does not match expected value for type %d, loc %p, val %llx\n",
					(int)type, loc, (unsigned long long)val);
				return -ENOEXEC;
			}
			write(loc, zero, size);
		}
		continue;
overflow:
		pr_err("module: overflow in relocation type %d val %llx\n", (int)type, (unsigned long long)val);
		pr_err("module: `%s' likely not compiled with -mcmodel=kernel\n", me->name);
		return -ENOEXEC;
	}
	return 0;
}

static int __write_relocate_add(Elf64_Shdr *sechdrs, const char *strtab, unsigned int symindex,
				unsigned int relsec, struct module *me, bool apply)
{
	int ret;

	if (me->state == MODULE_STATE_UNFORMED)
		return write_relocate_add(sechdrs, strtab, symindex, relsec, me, plain_write, apply);

	mutex_lock(&text_mutex);
	ret = write_relocate_add(sechdrs, strtab, symindex, relsec, me, text_poke, apply);
	text_poke_sync();
	mutex_unlock(&text_mutex);
	return ret;
}

int apply_relocate_add(Elf64_Shdr *sechdrs, const char *strtab, unsigned int symindex, unsigned int relsec,
		       struct module *me)
{
	return __write_relocate_add(sechdrs, strtab, symindex, relsec, me, true);
}

void clear_relocate_add(Elf64_Shdr *sechdrs, const char *strtab, unsigned int symindex, unsigned int relsec,
			struct module *me)
{
	__write_relocate_add(sechdrs, strtab, symindex, relsec, me, false);
}

int module_finalize(const Elf64_Ehdr *hdr, const Elf64_Shdr *sechdrs, struct module *me)
{
	const Elf64_Shdr *s, *alt = nullptr, *locks = nullptr, *orc = nullptr, *orc_ip = nullptr,
			    *retpolines = nullptr, *returns = nullptr, *ibt_endbr = nullptr, *calls = nullptr,
			    *cfi = nullptr;
	const char *secstrings = (const char *)hdr + sechdrs[hdr->e_shstrndx].sh_offset;

	for (s = sechdrs; s < sechdrs + hdr->e_shnum; s++) {
		const char *name = secstrings + s->sh_name;

		if (!strcmp(".altinstructions", name))
			alt = s;
		if (!strcmp(".smp_locks", name))
			locks = s;
		if (!strcmp(".orc_unwind", name))
			orc = s;
		if (!strcmp(".orc_unwind_ip", name))
			orc_ip = s;
		if (!strcmp(".retpoline_sites", name))
			retpolines = s;
		if (!strcmp(".return_sites", name))
			returns = s;
		if (!strcmp(".call_sites", name))
			calls = s;
		if (!strcmp(".cfi_sites", name))
			cfi = s;
		if (!strcmp(".ibt_endbr_seal", name))
			ibt_endbr = s;
	}

#define SEC_START(x) ((s32 *)(unsigned long)(x)->sh_addr)
#define SEC_END(x) ((s32 *)((x)->sh_addr + (x)->sh_size))
	its_init_mod(me);
	if (retpolines || cfi)
		apply_fineibt(retpolines ? SEC_START(retpolines) : nullptr, retpolines ? SEC_END(retpolines) : nullptr,
			      cfi ? SEC_START(cfi) : nullptr, cfi ? SEC_END(cfi) : nullptr);
	if (retpolines)
		apply_retpolines(SEC_START(retpolines), SEC_END(retpolines));
	its_fini_mod(me);
	if (returns)
		apply_returns(SEC_START(returns), SEC_END(returns));
	if (alt)
		apply_alternatives((struct alt_instr *)(unsigned long)alt->sh_addr,
				   (struct alt_instr *)(alt->sh_addr + alt->sh_size));
	if (calls || alt) {
		struct callthunk_sites cs = {};

		if (calls) {
			cs.call_start = SEC_START(calls);
			cs.call_end = SEC_END(calls);
		}
		if (alt) {
			cs.alt_start = (struct alt_instr *)(unsigned long)alt->sh_addr;
			cs.alt_end = (struct alt_instr *)(alt->sh_addr + alt->sh_size);
		}
		callthunks_patch_module_calls(&cs, me);
	}
	if (ibt_endbr)
		apply_seal_endbr(SEC_START(ibt_endbr), SEC_END(ibt_endbr));
	if (locks) {
		void *tseg = me->mem[MOD_TEXT].base;

		alternatives_smp_module_add(me, me->name, (void *)(unsigned long)locks->sh_addr,
					    (void *)(locks->sh_addr + locks->sh_size), tseg,
					    (u8 *)tseg + me->mem[MOD_TEXT].size);
	}
	if (orc && orc_ip)
		unwind_module_init(me, (void *)(unsigned long)orc_ip->sh_addr, orc_ip->sh_size,
				   (void *)(unsigned long)orc->sh_addr, orc->sh_size);
#undef SEC_START
#undef SEC_END
	return 0;
}

void module_arch_cleanup(struct module *mod)
{
	alternatives_smp_module_del(mod);
	its_free_mod(mod);
}

} // extern "C"
