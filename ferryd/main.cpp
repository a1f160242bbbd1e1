// ferryd: FTP server for the gateway's USB storage.
#include "ferryd.h"

int main(int argc, char **argv)
{
    return ferryd_main(argc, argv);
}
