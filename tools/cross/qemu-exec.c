/* A stand-in for a target program in the end-to-end tests of the target
 * build: a native executable that runs the real MIPS program under
 * qemu-mips with the same argument vector, argv[0] included (the name
 * selects the applet). Built by tools/cross/build-mips with
 *   -DVX_QEMU="..." -DVX_LIBC_ROOT="..." -DVX_TARGET_PROGRAM="..."
 */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    char **av = calloc((size_t)argc + 7, sizeof *av);
    int n = 0;

    if (!av)
        return 127;
    av[n++] = (char *)VX_QEMU;
    av[n++] = (char *)"-L";
    av[n++] = (char *)VX_LIBC_ROOT;
    av[n++] = (char *)"-0";
    av[n++] = argc > 0 ? argv[0] : (char *)"";
    av[n++] = (char *)VX_TARGET_PROGRAM;
    for (int i = 1; i < argc; i++)
        av[n++] = argv[i];
    av[n] = NULL;
    execv(VX_QEMU, av);
    perror(VX_QEMU);
    return 127;
}
