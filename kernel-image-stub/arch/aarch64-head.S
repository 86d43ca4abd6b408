// The first 0x28 bytes of .text: the jump into the kernel, padded with undefined
// instructions, so that the PE entry point (entry.cpp, linked right behind this object)
// lands at 0x1028. The packer checks that it did.

    .section .text,"xr"
    .p2align 3

// tovak::enter_kernel(entry, fdt): x0 = fdt, x1..x3 = 0, branch with link; a returning
// kernel hits the permanently undefined instruction.
    .globl "?enter_kernel@tovak@@YAX_K0@Z"
"?enter_kernel@tovak@@YAX_K0@Z":
    mov x16, x0
    mov x0, x1
    mov x1, xzr
    mov x2, xzr
    mov x3, xzr
    blr x16
    udf #0
    udf #0
    udf #0
    udf #0
