// A kernel of a few hundred bytes: it needs one 64 KiB slot, as the idle kernel of
// tovak.efi does, where the probe kernel needs two. Entered at offset 0 with x0 = device
// tree, it writes one line on the PL011 UART,
//   @@TINY entered <load address> <x0>
// and ends QEMU through semihosting with status 0. Position independent: PC-relative only.
    .text
    .global _start
_start:
    adr     x19, _start
    mov     x20, x0
    adr     x0, text_entered
    bl      puts
    mov     x0, x19
    bl      puthex
    mov     w0, #' '
    bl      putc
    mov     x0, x20
    bl      puthex
    mov     w0, #'\n'
    bl      putc
    adr     x1, exit_block
    mov     x0, #0x18               // SYS_EXIT
    hlt     #0xf000
1:  wfi
    b       1b

// putc(w0): waits while the transmit FIFO is full, then sends the byte. Uses x9, x10.
putc:
    mov     x9, #0x09000000         // UART base
2:  ldr     w10, [x9, #0x18]        // flags
    tbnz    w10, #5, 2b             // transmit FIFO full
    str     w0, [x9]
    ret

// puts(x0): a NUL-terminated text. Uses x11, x12.
puts:
    mov     x12, x30
    mov     x11, x0
3:  ldrb    w0, [x11], #1
    cbz     w0, 4f
    bl      putc
    b       3b
4:  ret     x12

// puthex(x0): "0x" and 16 hexadecimal digits. Uses x13 to x17.
puthex:
    mov     x13, x30
    mov     x14, x0
    mov     w0, #'0'
    bl      putc
    mov     w0, #'x'
    bl      putc
    mov     x15, #60
5:  lsr     x0, x14, x15
    and     x0, x0, #0xf
    add     x16, x0, #'0'
    add     x17, x0, #('a' - 10)
    cmp     x0, #10
    csel    x0, x16, x17, lo
    bl      putc
    subs    x15, x15, #4
    b.ge    5b
    ret     x13

    .balign 8
exit_block:
    .quad   0x20026                 // ADP_Stopped_ApplicationExit
    .quad   0                       // exit status
text_entered:
    .asciz  "@@TINY entered "
