// Unsolicited reports of the modem: classification, the stored images,
// the notifications for the voice client and the SMS daemon, and the two
// conversions applied when a stored report is fetched.
#include "celmond.h"
#include "platform.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <signal.h>
#include <unistd.h>

// Holds the last status that at_repetition_query parsed while sim_state was 1. The signal
// conversion reads sys_mode from here to pick its scale.
clm_sysinfo g_wm_sysinfo;
// Percentage from the previous RSSI conversion, or 0 if the mode had no scale. Comparing it with
// the new one tells a rising signal from a falling one.
int g_last_rssi_pct;
// A parsed ^CONN or ^CONF sets this to 1 and ^CEND sets it back to 0. While it is 1, another ^CONN
// is still forwarded but prints no debug line.
int g_bDdsetex;

namespace {

// Where a report field goes in a notification payload.
enum class fkind : int { byte, i32, text };
// Offsets count from the start of the payload. Bytes 0 and 1 are the header that parse_fields
// writes, so the maps start at 2. A text field can take 32 bytes from its offset, and no other
// field may lie inside them.
struct field_map {
    const char *name;
    int offset;
    fkind kind;
};

// Splits the line into named fields and writes those found in the map to their offsets. Names not
// in the map are skipped, and mapped fields missing from the line leave the output as it was, so
// the caller must pass a zeroed buffer.
int parse_fields(const char *prefix, const char *line, const field_map *maps, std::size_t n,
                 uint8_t *out)
{
    if (!line || !out) {
        CLM_LOG(4, "Input param is null !\n");
        return -1;
    }
    at_field *list = nullptr;
    at_cmd_parse(&list, prefix, line, 0, 3);
    // The return code of at_cmd_parse is not consulted; an empty list is what counts as failure.
    if (!list)
        return -1;
    for (at_field *f = list; f; f = f->next) {
        if (!f->AtFieldValue)
            continue;
        for (std::size_t i = 0; i < n; i++) {
            if (safe_strcmp(f->AtFieldName, maps[i].name) != 0)
                continue;
            uint8_t *dst = out + maps[i].offset;
            if (maps[i].kind == fkind::byte) {
                *dst = static_cast<uint8_t>(atoi(f->AtFieldValue));
            } else if (maps[i].kind == fkind::i32) {
                int32_t v = atoi(f->AtFieldValue);
                // The offset inside a byte buffer need not be aligned for an int32_t, so the value
                // is copied bytewise, in host byte order.
                memcpy(dst, &v, sizeof v);
            } else {
                // Longer text is cut to 31 characters plus the terminator. For +CCWA the number
                // starts at 2 and so ends at 33 at the latest, just before type at 34.
                std::size_t len = strnlen(f->AtFieldValue, 31);
                memcpy(dst, f->AtFieldValue, len);
                dst[len] = 0;
            }
        }
    }
    // The header 1, 0 is the same one that the RING notification carries.
    out[0] = 1;
    out[1] = 0;
    free_at_cmd(list);
    return 0;
}

constexpr field_map k_clip[] = {
    {"call_num", 4, fkind::text}, {"call_type", 2, fkind::byte}, {"cli_validity", 3, fkind::byte}};
constexpr field_map k_orig[] = {{"call_id", 2, fkind::byte}, {"call_type", 3, fkind::byte}};
constexpr field_map k_conf[] = {{"call_id", 2, fkind::byte}};
constexpr field_map k_cend[] = {{"call_id", 2, fkind::byte},
                                {"duration", 4, fkind::i32},
                                {"end_status", 3, fkind::byte},
                                {"cc_cause", 11, fkind::byte}};
constexpr field_map k_simst[] = {{"sim_state", 2, fkind::byte}, {"lock_state", 3, fkind::byte}};
constexpr field_map k_ccwa[] = {
    {"number", 2, fkind::text}, {"type", 34, fkind::byte}, {"class", 35, fkind::byte}};
constexpr field_map k_cssi[] = {{"code1", 2, fkind::byte}};
constexpr field_map k_cssu[] = {{"code2", 2, fkind::byte}};

enum class rep_action : int { drop, sms, store, notify, ring };

// For notify rows, parse and err must be set, since update_report_msg calls parse without a null
// check. Rows with another action leave both null.
struct report_entry {
    const char *text;
    rep_action action;
    int arg;  // store index, notification type or SMS kind
    int (*parse)(const char *, uint8_t *);
    const char *err;  // name in the "report is err" line
};

// Known reports, matched in this order by substring.
constexpr report_entry at_report_table[] = {
    {"^BOOT", rep_action::drop, 0, nullptr, nullptr},
    {"+CMTI", rep_action::sms, 1, nullptr, nullptr},
    {"+CMT", rep_action::drop, 0, nullptr, nullptr},
    {"+CDSI", rep_action::sms, 3, nullptr, nullptr},
    {"^SMMEMFULL", rep_action::store, CLM_STORE_SMMEMFULL, nullptr, nullptr},
    {"RING", rep_action::ring, CLM_OTHER_RING, nullptr, nullptr},
    {"CONNECT", rep_action::drop, 0, nullptr, nullptr},
    {"+CLIP", rep_action::notify, CLM_OTHER_CLIP, at_clip_parse, "CLIP"},
    {"^SRVST", rep_action::store, CLM_STORE_SRVST, nullptr, nullptr},
    {"^SIMST", rep_action::notify, CLM_OTHER_SIMST, at_simst_parse, "SIMST"},
    {"^MODE", rep_action::store, CLM_STORE_MODE, nullptr, nullptr},
    {"^RSSI", rep_action::store, CLM_STORE_RSSI, nullptr, nullptr},
    {"^DSFLOWRPT", rep_action::store, CLM_STORE_DSFLOW, nullptr, nullptr},
    {"+CREG", rep_action::drop, 0, nullptr, nullptr},
    {"^CEND", rep_action::notify, CLM_OTHER_CEND, at_cend_parse, "^CEND"},
    {"^CONN", rep_action::notify, CLM_OTHER_CONN, at_conn_parse, "^CONN"},
    {"^CONF", rep_action::notify, CLM_OTHER_CONF, at_conf_parse, "^CONF"},
    {"^ORIG", rep_action::notify, CLM_OTHER_ORIG, at_orig_parse, "^ORIG"},
    {"^EARST", rep_action::drop, 0, nullptr, nullptr},
    {"+CCWA", rep_action::notify, CLM_OTHER_CCWA, at_ccwa_parse, "CCWA"},
    {"+CSSI", rep_action::notify, CLM_OTHER_CSSI, at_ccsi_parse, "CSSI"},
    {"+CSSU", rep_action::notify, CLM_OTHER_CSSU, at_ccsu_parse, "CSSU"},
    {"+COLP", rep_action::drop, 0, nullptr, nullptr},
    {"+CUSD", rep_action::drop, 0, nullptr, nullptr},
};
// The position of a row is the index that Is_report_msg hands out. Inserting a row above ^CEND
// shifts the three constants below, and the asserts after them catch a mismatch.
static_assert(std::size(at_report_table) == 24);

constexpr int k_rep_cend = 14;
constexpr int k_rep_conn = 15;
constexpr int k_rep_conf = 16;
static_assert(at_report_table[k_rep_cend].arg == CLM_OTHER_CEND);
static_assert(at_report_table[k_rep_conn].arg == CLM_OTHER_CONN);
static_assert(at_report_table[k_rep_conf].arg == CLM_OTHER_CONF);

}  // namespace

// Each wrapper ties a prefix to its field map. The number passed is the entry count of that map
// and must change with it. ^CONN has the same two fields as ^ORIG and shares its map.
int at_clip_parse(const char *l, uint8_t *o) { return parse_fields("+CLIP", l, k_clip, 3, o); }
int at_orig_parse(const char *l, uint8_t *o) { return parse_fields("^ORIG", l, k_orig, 2, o); }
int at_conf_parse(const char *l, uint8_t *o) { return parse_fields("^CONF", l, k_conf, 1, o); }
int at_conn_parse(const char *l, uint8_t *o) { return parse_fields("^CONN", l, k_orig, 2, o); }
int at_cend_parse(const char *l, uint8_t *o) { return parse_fields("^CEND", l, k_cend, 4, o); }
int at_simst_parse(const char *l, uint8_t *o) { return parse_fields("^SIMST", l, k_simst, 2, o); }
int at_ccwa_parse(const char *l, uint8_t *o) { return parse_fields("+CCWA", l, k_ccwa, 3, o); }
int at_ccsi_parse(const char *l, uint8_t *o) { return parse_fields("+CSSI", l, k_cssi, 1, o); }
int at_ccsu_parse(const char *l, uint8_t *o) { return parse_fields("+CSSU", l, k_cssu, 1, o); }

// Returns 0 for a line that may be a report and puts the table row in index. A 0 does not mean a
// match: an unknown report such as one starting with "^XYZ" also gives 0, with index left at -1.
int Is_report_msg(char *line, int *index, int *)
{
    CLM_LOG(1, "=Is_report_msg start=\n");
    if (!line || !index)
        return -1;
    *index = -1;
    // The caller's buffer is shortened in place, so it must be writable.
    if (strlen(line) > 2047)
        line[2047] = 0;
    // A line with '>' anywhere in it is accepted without a table search, so index stays -1 and
    // update_report_msg does nothing with it.
    if (strchr(line, '>'))
        return 0;
    if (line[0] != '^' && line[0] != '+' && !strstr(line, "RING") && !strstr(line, "CONNECT")) {
        CLM_LOG(1, "the cmd string is not active report!\n");
        return -1;
    }
    // The first row found anywhere in the line wins, so a longer name must stand above its own
    // prefix. "+CMTI" also contains "+CMT"; with the two rows swapped, new-message reports would
    // be dropped.
    for (std::size_t i = 0; i < std::size(at_report_table); i++) {
        if (strstr(line, at_report_table[i].text)) {
            *index = static_cast<int>(i);
            break;
        }
    }
    return 0;
}

// Carries out the action of the row chosen by Is_report_msg. Apart from null arguments it returns
// 0, even if a parser or the SMS handler fails, so the result does not tell whether a notification
// went out.
int update_report_msg(const char *line, int index, int *code)
{
    CLM_LOG(4, "update_report_msg  start\n");
    if (!line || !code) {
        CLM_LOG(1, "update_report_msg  rcv_buf is NULL\n");
        return -1;
    }
    // The shared notification buffer is cleared even when the index is out of range or the row
    // sends nothing.
    memset(&g_stAtToOther, 0, sizeof g_stAtToOther);
    CLM_LOG(3, "update_report_msg report_index=%d\n", index);
    if (index < 0 || index >= static_cast<int>(std::size(at_report_table)))
        return 0;
    const report_entry &e = at_report_table[index];
    switch (e.action) {
    case rep_action::drop:
        break;
    case rep_action::sms:
        at_sms_report_handler(line, code, e.arg);
        break;
    case rep_action::store: {
        // Each store keeps one image, so a new report replaces the one before it. The text is kept
        // raw here.
        at_rmsg &s = at_report_store[e.arg];
        memset(&s, 0, sizeof s);
        s.ret_val = CLM_RET_OK;
        snprintf(s.at_match_str, sizeof s.at_match_str, "%s", e.text);
        snprintf(s.at_report_str, sizeof s.at_report_str, "%s", line);
        break;
    }
    case rep_action::ring:
        g_stAtToOther.msg_type = e.arg;
        g_stAtToOther.payload[0] = 1;
        g_stAtToOther.payload[1] = 0;
        clm_send_to_other();
        break;
    case rep_action::notify: {
        // The flag is cleared before parsing, so a ^CEND that cannot be parsed still ends the call
        // state.
        if (index == k_rep_cend)
            g_bDdsetex = 0;
        // Parsing goes to a zeroed local copy first, so a failed parse leaves nothing in the
        // shared buffer and fields missing from the line are sent as 0.
        uint8_t rec[sizeof g_stAtToOther.payload] = {};
        if (e.parse(line, rec) != 0) {
            CLM_LOG(4, "%s report is err;rec-buf : %s\n", e.err, line);
            break;
        }
        if (index == k_rep_conn && g_bDdsetex == 0) {
            clm_dprintf(2, "\r\ncalled recv conn and ddsetex\r\n");
            g_bDdsetex = 1;
        } else if (index == k_rep_conf) {
            clm_dprintf(2, "\r\ncaller recv conf and ddsetex\r\n");
            g_bDdsetex = 1;
        }
        g_stAtToOther.msg_type = e.arg;
        memcpy(g_stAtToOther.payload, rec, sizeof rec);
        clm_send_to_other();
        break;
    }
    }
    return 0;
}

// Adds "mem,index;" to the pending list in the CMTI store and signals the SMS daemon. Both +CMTI
// (kind 1) and +CDSI (kind 3) feed this one list; other kinds are refused.
int at_sms_report_handler(const char *line, int *code, int kind)
{
    if (!line || !code) {
        CLM_LOG(4, "atcmd_match_reslut : error,rcv_buf or  err_code is null!\n");
        return -1;
    }
    const char *prefix = kind == 1 ? "+CMTI" : kind == 3 ? "+CDSI" : nullptr;
    if (!prefix)
        return -1;
    at_field *list = nullptr;
    int ret = at_cmd_parse(&list, prefix, line, 0, 3);
    if (ret != 0)
        CLM_LOG(4, "at_sms_report_handler at_cmd_parse  error,and the ret = %d\n", ret);
    // Each buffer holds four characters and a terminator; longer values are cut by snprintf.
    char mem[5] = "", idx[5] = "";
    bool is_mem_found = false, is_index_found = false;
    for (at_field *f = list; f; f = f->next) {
        if (!f->AtFieldValue)
            continue;
        if (safe_strcmp(f->AtFieldName, "mem") == 0) {
            snprintf(mem, sizeof mem, "%s", f->AtFieldValue);
            is_mem_found = true;
        } else if (safe_strcmp(f->AtFieldName, "index") == 0) {
            snprintf(idx, sizeof idx, "%s", f->AtFieldValue);
            is_index_found = true;
        }
    }
    free_at_cmd(list);
    // The daemon is looked up before the list is changed, so without a pid the message is not
    // queued at all.
    int pid = get_pid(clm_path_of(clm_path::kirnd_pid_at));
    if (pid < 0) {
        CLM_LOG(4, "at_sms_report_handler: get kirnd pid  failed!\n");
        return -1;
    }
    if (!is_mem_found || !is_index_found) {
        CLM_LOG(4,
                "at_sms_report_handler: the pram error, and is_index_found =%d, is_mem_found "
                "=%d!\n",
                is_index_found, is_mem_found);
        return -1;
    }
    char *list_text = at_report_store[CLM_STORE_CMTI].at_report_str;
    std::size_t have = strnlen(list_text, sizeof at_report_store[0].at_report_str - 1);
    // The 2 stands for the comma and the semicolon: "SM" and "3" give 2 + 1 + 2 = 5, the length of
    // "SM,3;". The strict comparison below leaves room for the terminator.
    std::size_t add = strlen(mem) + strlen(idx) + 2;
    // The list never outgrows the reply field it is fetched into.
    if (have < CLM_CMTI_LIST_FULL && have + add < sizeof at_report_store[0].at_report_str) {
        clm_fmt(list_text + have, sizeof at_report_store[0].at_report_str - have, "%s,%s;", mem,
                idx);
    } else {
        CLM_LOG(4, "at_sms_report_handler: at_sms_report_val is full!\n");
    }
    // The signal is sent even if the list was full and this entry was left out.
    kill(pid, CLM_SIG_SMS);
    return 0;
}

// Reads the number after the first colon. Null text, a missing colon and a reported 0 all give 0,
// and the caller cannot tell them apart.
int parse_rssi(const char *text)
{
    if (!text)
        return 0;
    const char *colon = strchr(text, ':');
    if (!colon)
        return 0;
    char value[64];
    snprintf(value, sizeof value, "%s", colon + 1);
    split_space(value, 32);
    return atoi(value);
}

// Turns the raw value in the image into a level from 0 to 5, in place. Run it once per stored
// report: a second pass would take the level for a raw value.
void at_sm_report_handler_csq(at_rmsg *image)
{
    if (!image)
        return;
    int v = parse_rssi(image->at_report_str);
    if (v == 0)
        v = 1;
    int mode = g_wm_sysinfo.sys_mode;
    // The first row of each pair serves a falling or unchanged signal, the second a rising one.
    // They differ in the last two limits, which keeps the level from flickering near a boundary.
    static constexpr unsigned k_row_wide[2][5] = {{19, 29, 32, 35, 41}, {19, 29, 32, 38, 45}};
    static constexpr unsigned k_row_3[2][5] = {{38, 48, 51, 54, 61}, {38, 48, 51, 58, 64}};
    int p = 0, level = 0;
    const unsigned (*rows)[5] = nullptr;
    if (mode == 5 || mode == 15)
        rows = k_row_wide;
    else if (mode == 3)
        rows = k_row_3;
    if (rows) {
        p = mode == 15 ? (100 * v - 10000) / 91 : 100 * v / 31;
        // In mode 5 a raw 11 gives 1100 / 31 = 35. If the last percentage was lower, 35 < 38 gives
        // level 3; otherwise 35 is not below 35 but is below 41, which gives level 4.
        const unsigned *row = rows[g_last_rssi_pct < p ? 1 : 0];
        // Compared as unsigned: a negative percentage is the top level.
        unsigned up = static_cast<unsigned>(p);
        level = 5;
        for (int i = 0; i < 5; i++) {
            if (up < row[i]) {
                level = i;
                break;
            }
        }
    }
    // In a mode without a scale both p and level are 0, so the next positive percentage counts as
    // rising.
    g_last_rssi_pct = p;
    memset(image->at_report_str, 0, sizeof image->at_report_str);
    clm_fmt(image->at_report_str, sizeof image->at_report_str, "^RSSI:%d", level);
}

// Asks the modem for its message storage and fills nine strings, three per storage: name, used,
// total. They are emptied first, so a failed query or a field absent from the reply leaves an
// empty string.
int get_cpms(char fields[9][5])
{
    static constexpr const char *names[9] = {"mem1", "used1", "total1", "mem2",  "used2",
                                             "total2", "mem3", "used3", "total3"};
    for (int i = 0; i < 9; i++)
        fields[i][0] = 0;
    at_msg msg;
    int retcode = 0;
    if (clm_run_cmd(&msg, "AT+CPMS?", "+CPMS", 30, &retcode) != 0)
        return -1;
    at_field *list = nullptr;
    at_cmd_parse(&list, "+CPMS", msg.snd_rcv_msg.rmsg.at_report_str, 3, 0);
    for (at_field *f = list; f; f = f->next)
        for (int i = 0; i < 9; i++)
            if (f->AtFieldValue && safe_strcmp(f->AtFieldName, names[i]) == 0)
                snprintf(fields[i], 5, "%s", f->AtFieldValue);
    free_at_cmd(list);
    return 0;
}

// Drops a stored memory-full report for "SM" that no longer holds, by asking the modem for the
// current usage. Other storages, and a failed query, leave the report in place.
void get_sms_mem(at_rmsg *store)
{
    if (!store)
        return;
    const char *p = strstr(store->at_report_str, "SMMEMFULL:");
    if (!p)
        return;
    p += 10;
    while (*p == ' ')
        p++;
    if (strncmp(p, "\"SM\"", 4) != 0)
        return;
    char f[9][5];
    if (get_cpms(f) != 0)
        return;
    // With 19 of 20 used the report is cleared; with 20 of 20 it stays.
    if (strcmp(f[0], "SM") == 0 && atoi(f[1]) < atoi(f[2]))
        memset(store, 0, sizeof *store);
}
