// The SBAT data of tovak: the format's header row and one row for the kernel component,
// NUL-filled to one page. lld-link lays out its standard sections in a fixed order and
// others behind them; under the name of the standard read-only section that precedes
// .data the page lands between .text and .data, and the packer names it .sbat.
    .section .buildid,"dr"
sbat_start:
    .ascii "sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md\n"
    .ascii "tovak,1,Mirvane,tovak,3,https://mirvane.invalid/tovak\n"
    .fill 4096 - (. - sbat_start), 1, 0
