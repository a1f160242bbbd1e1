// Fuzz harness: the first byte picks the parser, the rest is its input.
#include "ferryd.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {
char conf_path[] = "/tmp/fuzz-ferryd-XXXXXX";
int null_fd = -1, saved_stderr = -1;

// Replies go to standard error: keep them out of the fuzzer's own output.
void quiet(bool on)
{
    dup2(on ? null_fd : saved_stderr, 2);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    null_fd = open("/dev/null", O_WRONLY);
    saved_stderr = dup(2);
    int fd = mkstemp(conf_path);
    close(fd);
    remotename.sin_family = AF_INET;
    remotename.sin_addr.s_addr = htonl(0x7f000001);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *t = text.c_str();  // stops at an embedded zero, as a C string would
    switch (data[0] % 6) {
    case 0: {
        quiet(true);
        FILE *f = fopen(conf_path, "w");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        config_reset_for_tests();
        configpath = conf_path;
        config_init();
        config_getoption("UMASK");
        Reread_Config_File();
        config_reset_for_tests();
        quiet(false);
        break;
    }
    case 1:
        free(conv_charset(1, 0, t));
        free(conv_charset(0, 1, t));
        break;
    case 2: {
        free(current_dir);
        current_dir = strdup("/sda1/music");
        free(ferryd_cwd_mappath(t));
        break;
    }
    case 3:
        for (int i = 0; i < 8; i++)
            int_from_list(t, i);
        break;
    case 4:
        quiet(true);
        command_port(t);
        command_eprt(t);
        quiet(false);
        break;
    case 5: {
        char buf[600];
        mystrncpy(buf, t, 255);
        replace(buf, "%h", t + strnlen(t, 40) / 2, 512);
        break;
    }
    }
    return 0;
}
