#include "relu_kernel.h"

namespace zk {

// A grid-stride loop over the bytes: each thread starts at its global index and steps by the
// number of threads in the grid.
const char kReluKernelPtx[] = R"(.version 7.0
.target sm_75
.address_size 64

.visible .entry zk_relu_s8(
	.param .u64 p_ptr,
	.param .u64 p_n
)
{
	.reg .pred 	%p<3>;
	.reg .b32 	%r<8>;
	.reg .b64 	%rd<9>;

	ld.param.u64 	%rd1, [p_ptr];
	ld.param.u64 	%rd2, [p_n];
	cvta.to.global.u64 	%rd3, %rd1;
	mov.u32 	%r1, %ctaid.x;
	mov.u32 	%r2, %ntid.x;
	mov.u32 	%r3, %tid.x;
	cvt.u64.u32 	%rd4, %r3;
	mad.wide.u32 	%rd5, %r1, %r2, %rd4;
	mov.u32 	%r4, %nctaid.x;
	mul.wide.u32 	%rd6, %r4, %r2;
	mov.u32 	%r7, 0;
LOOP:
	setp.ge.u64 	%p1, %rd5, %rd2;
	@%p1 bra 	DONE;
	add.s64 	%rd7, %rd3, %rd5;
	ld.global.u8 	%r5, [%rd7];
	and.b32 	%r6, %r5, 128;
	setp.eq.u32 	%p2, %r6, 0;
	@%p2 bra 	NEXT;
	st.global.u8 	[%rd7], %r7;
NEXT:
	add.s64 	%rd5, %rd5, %rd6;
	bra.uni 	LOOP;
DONE:
	ret;
}
)";

}  // namespace zk
