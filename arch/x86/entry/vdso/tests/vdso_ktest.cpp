// In-kernel tests of the vDSO image as this boot holds it: its record
// agrees with its bytes, every patch site follows this processor's
// features, and the time records follow the timekeeper.
#include <arch/alternative.h>
#include <arch/cpufeature.h>
#include <arch/vdso.h>
#include <korvu/delay.h>
#include <korvu/elf.h>
#include <korvu/hrtimer.h>
#include <arch/text-patching.h>
#include <korvu/ktest.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/vdso_datapage.h>

KTEST(vdso, image_record_matches_its_bytes)
{
	const struct vdso_image *img = &vdso_image_64;
	const u8 *data = (const u8 *)img->data;
	const elfhdr *eh = (const elfhdr *)data;

	KTEST_ASSERT_EQ(t, img->size % 4096, 0UL);
	KTEST_EXPECT(t, !memcmp(eh->e_ident, ELFMAG, SELFMAG));
	KTEST_EXPECT_EQ(t, eh->e_type, ET_DYN);
	/* The four data pages sit just below the image. */
	KTEST_EXPECT_EQ(t, img->sym_vvar_start, -16384L);
	KTEST_EXPECT_EQ(t, img->sym_vvar_page, -16384L);
	KTEST_EXPECT_EQ(t, img->sym_pvclock_page, -12288L);
	KTEST_EXPECT_EQ(t, img->sym_hvclock_page, -8192L);
	KTEST_EXPECT_EQ(t, img->sym_timens_page, -4096L);

	/* Both tables lie inside the image, and each fix-up points into it. */
	KTEST_EXPECT(t, img->alt + img->alt_len <= img->size);
	KTEST_EXPECT_EQ(t, img->alt_len % sizeof(struct alt_instr), 0UL);
	KTEST_ASSERT(t, img->extable_base + img->extable_len <= img->size);
	KTEST_EXPECT_EQ(t, img->extable_len, 8UL);
	const struct vdso_exception_table_entry *e = (const struct vdso_exception_table_entry *)img->extable;
	for (unsigned long i = 0; i < img->extable_len / sizeof(*e); i++) {
		long insn = (long)img->extable_base + e[i].insn, fixup = (long)img->extable_base + e[i].fixup;

		KTEST_EXPECT(t, insn > 0 && (unsigned long)insn < img->size);
		KTEST_EXPECT(t, fixup > 0 && (unsigned long)fixup < img->size);
		/* The listed instruction is the enclave entry (ENCLU). */
		KTEST_EXPECT(t, !memcmp(data + insn, "\x0f\x01\xd7", 3));
	}
}

KTEST(vdso, patch_sites_follow_this_processor)
{
	const struct vdso_image *img = &vdso_image_64;
	struct alt_instr *a = (struct alt_instr *)((u8 *)img->data + img->alt);
	unsigned long n = img->alt_len / sizeof(*a);

	KTEST_ASSERT(t, n >= 2); /* the ordered TSC read, the processor number */
	for (unsigned long i = 0; i < n; i++) {
		const u8 *instr = (const u8 *)&a[i].instr_offset + a[i].instr_offset;
		const u8 *repl = (const u8 *)&a[i].repl_offset + a[i].repl_offset;
		bool patched = !memcmp(instr, repl, a[i].replacementlen);

		KTEST_EXPECT(t, a[i].replacementlen <= a[i].instrlen);
		KTEST_EXPECT_EQ(t, patched, boot_cpu_has(a[i].cpuid));
		if (!patched)
			continue;
		/* The padding is one optimal NOP. */
		unsigned int pad = a[i].instrlen - a[i].replacementlen;

		if (pad && pad <= ASM_NOP_MAX)
			KTEST_EXPECT(t, !memcmp(instr + a[i].replacementlen, x86_nops[pad], pad));
	}
}

KTEST(vdso, time_records_follow_the_timekeeper)
{
	const struct vdso_data *vd = arch_get_vdso_data(__vvar_page);

	/* A few ticks: the records have been rewritten since. */
	mdelay(30);
	u32 seq = READ_ONCE(vd[CS_HRES_COARSE].seq);
	s64 now = ktime_get_real_seconds();
	u64 sec = READ_ONCE(vd[CS_HRES_COARSE].basetime[CLOCK_REALTIME].sec);

	KTEST_EXPECT(t, seq > 0);
	KTEST_EXPECT(t, (s64)sec <= now && (s64)sec >= now - 1);
	KTEST_EXPECT(t, vd[CS_HRES_COARSE].clock_mode >= VDSO_CLOCKMODE_NONE &&
				vd[CS_HRES_COARSE].clock_mode < VDSO_CLOCKMODE_MAX);
	KTEST_EXPECT_EQ(t, vd[CS_HRES_COARSE].hrtimer_res, hrtimer_resolution);
	KTEST_EXPECT_EQ(t, vd[CS_RAW].clock_mode, vd[CS_HRES_COARSE].clock_mode);
}
