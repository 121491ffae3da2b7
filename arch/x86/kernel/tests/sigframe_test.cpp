// Where a signal frame and its floating-point area go on the user stack:
// below the red zone or at the top of the alternate stack, aligned as a
// call would leave the stack, and refused when it would run off the
// bottom of the alternate stack.
#include <gtest/gtest.h>

#include <arch/sigframe.h>

namespace sigframe_test {

namespace {

constexpr unsigned long FRAME = sizeof(struct rt_sigframe);
// An XSAVE area of 2696 bytes and its trailing magic word.
constexpr unsigned long AREA = 2696 + 4;

struct Placed {
	unsigned long frame, fpstate, buf_fx, math_size;
};

Placed place(const struct sigframe_altstack &ss, unsigned long sp, unsigned long sa_flags,
	     unsigned long area = AREA)
{
	Placed p = {};

	p.frame = sigframe_place(&ss, sp, sa_flags, FRAME, false, 0,
				 [area](unsigned long top, unsigned long *fx, unsigned long *size) {
					 return mathframe_place(top, area, 0, fx, size);
				 },
				 &p.fpstate, &p.buf_fx, &p.math_size);
	return p;
}

// A 32-bit frame of the given size; legacy_top as the caller passes it.
Placed place32(const struct sigframe_altstack &ss, unsigned long sp, unsigned long sa_flags, unsigned long frame,
	       unsigned long legacy_top = 0)
{
	Placed p = {};

	p.frame = sigframe_place(&ss, sp, sa_flags, frame, true, legacy_top,
				 [](unsigned long top, unsigned long *fx, unsigned long *size) {
					 return mathframe_place(top, AREA, 1, fx, size);
				 },
				 &p.fpstate, &p.buf_fx, &p.math_size);
	return p;
}

// Checks the frame against the interrupted sp and the stack it went on.
void expect_sound(const Placed &p, unsigned long below)
{
	EXPECT_EQ((p.frame + 8) % 16, 0u) << "RSP + 8 is 16-aligned at the handler";
	EXPECT_EQ(p.buf_fx % 64, 0u);
	EXPECT_EQ(p.fpstate, p.buf_fx);
	EXPECT_LE(p.frame + FRAME, p.fpstate) << "the frame lies below its FPU area";
	EXPECT_LE(p.buf_fx + p.math_size, below) << "the area lies below the stack top used";
	EXPECT_LT(p.frame, p.fpstate);
	EXPECT_GE(p.frame + FRAME + 16 + 8, p.fpstate) << "no more than the alignment slack between them";
}

TEST(SigframePlace, OrdinaryStackSkipsTheRedZone)
{
	const struct sigframe_altstack none = {0, 0, SS_DISABLE};

	for (unsigned long sp : {0x7fff0000UL, 0x7fff0008UL, 0x7ffefff3UL, 0x7fff0040UL}) {
		Placed p = place(none, sp, SA_SIGINFO | SA_RESTORER);

		expect_sound(p, sp - 128);
		EXPECT_EQ(p.math_size, AREA);
	}
	// SA_ONSTACK without an alternate stack changes nothing.
	EXPECT_EQ(place(none, 0x7fff0000UL, SA_ONSTACK).frame, place(none, 0x7fff0000UL, 0).frame);
}

TEST(SigframePlace, AlternateStack)
{
	const unsigned long base = 0x10000, size = 0x4000, top = base + size;
	const unsigned long user_sp = 0x7fff0000UL;
	const struct {
		const char *what;
		unsigned int flags;
		unsigned long sp, sa_flags;
		bool on_altstack;
	} cases[] = {
		{"entering", 0, user_sp, SA_ONSTACK, true},
		{"action without SA_ONSTACK", 0, user_sp, 0, false},
		{"nested: below the interrupted sp", 0, base + 0x3000, SA_ONSTACK, true},
		{"nested even without SA_ONSTACK", 0, base + 0x3000, 0, true},
		{"disarming stack starts again at its top", SS_AUTODISARM, base + 0x3000, SA_ONSTACK, true},
	};

	for (const auto &c : cases) {
		const struct sigframe_altstack ss = {base, size, c.flags};
		Placed p = place(ss, c.sp, c.sa_flags);

		ASSERT_NE(p.frame, -1UL) << c.what;
		bool nested = c.sp > base && c.sp <= top && !(c.flags & SS_AUTODISARM);
		unsigned long stack_top = (c.sa_flags & SA_ONSTACK) && !nested ? top : c.sp - 128;
		expect_sound(p, stack_top);
		EXPECT_EQ(p.frame > base && p.frame <= top, c.on_altstack) << c.what;
		if (c.on_altstack && !nested) {
			EXPECT_EQ(p.buf_fx, (top - AREA) & ~63UL) << c.what;
		}
	}
}

TEST(SigframePlace, OverflowingTheAlternateStackIsRefused)
{
	// The same top each time, so the layout below it is the same: only
	// the base moves up to the frame.
	const unsigned long top = 0x20000;
	const struct sigframe_altstack probe = {0x10000, top - 0x10000, 0};
	unsigned long frame = place(probe, 0x7fff0000UL, SA_ONSTACK).frame;
	ASSERT_NE(frame, -1UL);

	const struct sigframe_altstack exact = {frame - 1, top - (frame - 1), 0};
	EXPECT_EQ(place(exact, 0x7fff0000UL, SA_ONSTACK).frame, frame);

	// The frame would start at the base itself, which is below the stack.
	const struct sigframe_altstack small = {frame, top - frame, 0};
	EXPECT_EQ(place(small, 0x7fff0000UL, SA_ONSTACK).frame, -1UL);

	// Nested near the bottom of the stack: no room left below sp.
	const struct sigframe_altstack ss = {0x10000, 0x4000, 0};
	EXPECT_EQ(place(ss, 0x10000 + 0x400, SA_ONSTACK).frame, -1UL);
	EXPECT_EQ(place(ss, 0x10000 + 0x400, 0).frame, -1UL);
}

TEST(SigframePlace, ThirtyTwoBitFrames)
{
	const struct sigframe_altstack none = {0, 0, SS_DISABLE};

	for (unsigned long frame : {sizeof(struct sigframe_ia32), sizeof(struct rt_sigframe_ia32)}) {
		for (unsigned long sp : {0xffff0000UL, 0xffff0004UL, 0xfffefff3UL}) {
			Placed p = place32(none, sp, 0, frame);

			// ESP + 4 is 16-aligned; no red zone: the legacy header
			// lies right below the 64-byte aligned area under sp.
			EXPECT_EQ((p.frame + 4) % 16, 0u) << frame;
			EXPECT_EQ(p.buf_fx, (sp - AREA) & ~63UL);
			EXPECT_EQ(p.fpstate, p.buf_fx - FPSTATE_32_HEADER_SIZE);
			EXPECT_EQ(p.math_size, AREA + FPSTATE_32_HEADER_SIZE);
			EXPECT_LE(p.frame + frame, p.fpstate);
			EXPECT_GE(p.frame + frame + 16, p.fpstate);
		}
	}

	// The restorer field as a stack top: taken when not nested, and an
	// alternate stack asked for with SA_ONSTACK comes first.
	const unsigned long legacy = 0x30000;
	Placed p = place32(none, 0xffff0000UL, 0, sizeof(struct sigframe_ia32), legacy);
	EXPECT_EQ(p.buf_fx, (legacy - AREA) & ~63UL);
	const struct sigframe_altstack alt = {0x10000, 0x4000, 0};
	p = place32(alt, 0xffff0000UL, SA_ONSTACK, sizeof(struct sigframe_ia32), legacy);
	EXPECT_EQ(p.buf_fx, (0x14000 - AREA) & ~63UL);
	p = place32(alt, 0x13000, 0, sizeof(struct sigframe_ia32), legacy);
	EXPECT_EQ(p.buf_fx, (0x13000 - AREA) & ~63UL) << "nested: the legacy stack is not taken";
	// The legacy stack is no alternate stack: a frame on it is not
	// refused for lying outside the (absent or other) alternate stack.
	EXPECT_NE(place32(alt, 0xffff0000UL, 0, sizeof(struct sigframe_ia32), legacy).frame, -1UL);
}

TEST(SigframePlace, MathFrameSizes)
{
	const struct {
		unsigned long sp, area;
		int ia32;
		unsigned long buf_fx, start, size;
	} cases[] = {
		{0x10000, 516, 0, 0xFDC0, 0xFDC0, 516},
		{0x10000, 2700, 0, 0xF540, 0xF540, 2700},
		{0x10000, 2700, 1, 0xF540, 0xF540 - 112, 2700 + 112},
		{0x10010, 512, 0, 0xFE00, 0xFE00, 512},
	};

	for (const auto &c : cases) {
		unsigned long buf_fx = 0, size = 0;
		unsigned long start = mathframe_place(c.sp, c.area, c.ia32, &buf_fx, &size);

		EXPECT_EQ(buf_fx, c.buf_fx);
		EXPECT_EQ(start, c.start);
		EXPECT_EQ(size, c.size);
	}
}

TEST(SigframeLayout, FramesAreTheirAbiSizes)
{
	EXPECT_EQ(sizeof(struct rt_sigframe), 440u);
	EXPECT_EQ(offsetof(struct rt_sigframe, uc.uc_mcontext.fpstate), 232u);
	EXPECT_EQ(offsetof(struct rt_sigframe, uc.uc_mcontext.ip), 176u);
	EXPECT_EQ(offsetof(struct rt_sigframe, uc.uc_mcontext.oldmask), 216u);
	EXPECT_EQ(offsetof(struct rt_sigframe, uc.uc_stack.ss_flags), 32u);
	EXPECT_EQ(sizeof(struct sigframe_ia32), 736u);
	EXPECT_EQ(sizeof(struct rt_sigframe_ia32), 268u);
	EXPECT_EQ(offsetof(struct _fpx_sw_bytes, xstate_size), 16u);
}

} // namespace

} // namespace sigframe_test
