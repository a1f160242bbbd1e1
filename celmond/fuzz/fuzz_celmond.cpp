// Fuzz harness: the first byte picks the parser, the rest is its input.
#include "celmond.h"
#include "platform.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Parser 0 picks an entry with (pick / 7) % 15. A first byte of 14 gives 14 % 7 = 0 and 14 / 7 =
// 2, so "+CPMS". "+CSQ" has no entry in the field-name table, so it exercises the numbered
// fallback names.
const char *const k_prefixes[] = {"^SYSINFO", "^CPIN", "+CPMS", "+CMTI", "+CDSI", "+CLIP",
                                  "^ORIG",    "^CONF", "^CONN", "^CEND", "^SIMST", "+CCWA",
                                  "+CSSI",    "+CSSU", "+CSQ"};

int g_pipe[2] = {-1, -1};

// Feeds the text to the command port's ring in reads of varying size and
// takes every line, classifying it the way a transaction does.
void ring_lines(const std::string &text, unsigned step)
{
    // Both objects are global and outlive one input; without the reset, leftovers of the last
    // input would make a crash hard to reproduce.
    clm_stream_reset(&g_st_tty_report_stream);
    clm_line_reset(&g_line);
    for (std::size_t pos = 0; pos < text.size();) {
        // Sizes run from 1 to 511 and depend only on the input. With step 8 the first read is 9
        // bytes, then at position 9 it is 18.
        std::size_t n = std::min<std::size_t>(text.size() - pos, 1 + (step + pos) % 511);
        if (write(g_pipe[1], text.data() + pos, n) != static_cast<ssize_t>(n))
            return;
        pos += n;
        for (;;) {
            clm_read r = rec_to_stream(g_pipe[0], &g_st_tty_report_stream);
            while (clm_stream_getline(&g_st_tty_report_stream, &g_line)) {
                char line[CLM_RING_SIZE + 4];
                snprintf(line, sizeof line, "%s", g_line.line);
                g_line.line[0] = 0;
                int code = 0, index = -1;
                // Only a line that is not a result code and that Is_report_msg accepts with 0
                // reaches the update.
                if (atcmd_match_reslut(line, &code) != 0 && Is_report_msg(line, &index, &code) == 0)
                    update_report_msg(line, index, &code);
            }
            if (r != clm_read::parse_first)
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // An explicit root wins over CELMOND_ROOT. As long as that directory does not exist, opening
    // or creating files below it fails and the real /var stays untouched.
    clm_paths_init("/nonexistent-celmond-fuzz-root");
    if (pipe(g_pipe) != 0)
        return -1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    unsigned pick = data[0];
    // The copy adds the terminating zero that the C-string parsers need; ring_lines goes by size
    // and so also passes on embedded zeros.
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (pick % 7) {
    case 0: {
        at_field *l = nullptr;
        at_cmd_parse(&l, k_prefixes[(pick / 7) % std::size(k_prefixes)], text.c_str(), 0, 0);
        // Reading each name to its end lets a sanitizer notice a bad pointer or a missing
        // terminator.
        for (at_field *f = l; f; f = f->next)
            (void)strlen(f->AtFieldName);
        // The arena starts over only when its live count is back at zero, so a list kept here
        // would use it up over many inputs.
        free_at_cmd(l);
        break;
    }
    case 1:
        ring_lines(text, pick);
        break;
    case 2:
        (void)Error_str_to_id(text.c_str());
        break;
    case 3: {
        at_rmsg img = {};
        snprintf(img.at_report_str, sizeof img.at_report_str, "%s", text.c_str());
        g_wm_sysinfo.sys_mode = static_cast<int>(pick / 7) % 16;
        at_sm_report_handler_csq(&img);
        break;
    }
    case 4: {
        char map[128];
        clm_probe_port_map(text.c_str(), map, sizeof map);
        break;
    }
    case 5: {
        std::string s = text;
        clm_mask_pins(s.data());
        break;
    }
    case 6: {
        char path[512];
        clm_save_file_path(text.c_str(), path, sizeof path);
        uint8_t rec[252] = {};
        at_cend_parse(text.c_str(), rec);
        at_clip_parse(text.c_str(), rec);
        at_ccwa_parse(text.c_str(), rec);
        break;
    }
    }
    return 0;
}
