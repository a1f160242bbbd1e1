// SIM PIN handling: the PIN record in flash after a modem start and the
// PIN saved in NVRAM at each status poll. PIN values never reach the log
// (every log line is masked); IMEIs may.
#include "celmond.h"
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

struct clm_pin_status {
    char code[32];
    char times[5];
    char puk_times[5];
    char pin_times[5];
    char puk2_times[5];
    char pin2_times[5];
    int result;  // -2 when the answer was OK
};

// A saved NVRAM PIN the SIM refused: not entered again until the next
// modem start.
int g_nvram_pin_refused;

// Runs a short PIN command; 0 and a copy of the reply image when the modem
// answered OK. `ret_val` receives the reply's code either way.
int pin_cmd(const char *cmd, const char *match, at_rmsg *out, int *ret_val)
{
    CLM_LOG_FN("clm_common_set_at_cmd", 1, "send <%s> \n", cmd);
    at_msg msg;
    int retcode = 0;
    int r = clm_run_cmd(&msg, cmd, match, 3, &retcode);
    if (ret_val)
        *ret_val = msg.snd_rcv_msg.rmsg.ret_val;
    if (r != 0) {
        CLM_LOG_FN("clm_common_set_at_cmd", 1, "<%s> send cmd error!\n", cmd);
        return -1;
    }
    *out = msg.snd_rcv_msg.rmsg;
    CLM_LOG_FN("clm_common_set_at_cmd", 1, "<%s> send cmd and return!!\n", cmd);
    return 0;
}

int parse_pin_ex(const at_rmsg *r, clm_pin_status *st, int mode)
{
    if (!r || !st)
        return -1;
    memset(st, 0, sizeof *st);
    if (r->ret_val == CLM_RET_CME || r->ret_val == CLM_RET_CMS) {
        if (mode != 0 && mode != 1)
            return -1;
        st->result = Error_str_to_id(r->at_report_str);
        return 0;
    }
    if (r->ret_val != CLM_RET_OK)
        return -1;
    if (mode == 1) {
        st->result = -2;
        return 0;
    }
    if (mode != 0)
        return -1;
    at_field *list = nullptr;
    at_cmd_parse(&list, "^CPIN", r->at_report_str, 2, 0);
    if (!list)
        return -1;
    st->result = -2;
    struct {
        const char *name;
        char *dst;
        std::size_t cap;
    } const fields[] = {
        {"code", st->code, sizeof st->code},
        {"times", st->times, sizeof st->times},
        {"puk_times", st->puk_times, sizeof st->puk_times},
        {"pin_times", st->pin_times, sizeof st->pin_times},
        {"puk2_times", st->puk2_times, sizeof st->puk2_times},
        {"pin2_times", st->pin2_times, sizeof st->pin2_times},
    };
    for (at_field *f = list; f; f = f->next)
        for (const auto &fd : fields)
            if (f->AtFieldValue && safe_strcmp(f->AtFieldName, fd.name) == 0)
                snprintf(fd.dst, fd.cap, "%s", f->AtFieldValue);
    free_at_cmd(list);
    return 0;
}

// 1 when a PIN must be entered now; *state_read is 1 when the SIM state
// was read, and `st` holds it.
int sim_card_need_validate(int *state_read, clm_pin_status *st)
{
    const char *t = nvram_get("auto_validate_times");
    int threshold = t ? atoi(t) : 0;
    CLM_LOG(1, "==sim_card_need_validate start==auto_validate_times=%d\n", threshold);
    *state_read = 0;
    memset(st, 0, sizeof *st);
    at_rmsg img;
    if (pin_cmd("AT^CPIN?", "^CPIN:", &img, nullptr) != 0)
        return 0;
    int parsed = parse_pin_ex(&img, st, 0);
    struct stat sb;
    if (stat(clm_path_of(clm_path::sim_ready), &sb) != 0) {
        char cmd[CLM_PATH_MAX * 2] = "echo 1 > ";
        if (clm_shell_word(cmd, sizeof cmd, clm_path_of(clm_path::sim_ready)) && system(cmd) < 0)
            CLM_LOG(4, "system(%s) failed\n", cmd);
    }
    if (parsed != 0)
        return 0;
    *state_read = 1;
    return st->result == -2 && strcmp(st->code, "SIM PIN") == 0 && atoi(st->times) >= threshold
               ? 1
               : 0;
}

// Enters `pin` with AT^CPIN; 0 when the SIM took it. *refused is set when
// the modem answered with an error.
int enter_pin(const char *pin, int *refused)
{
    char cmd[64];
    snprintf(cmd, sizeof cmd, "AT^CPIN=\"%s\"", pin);
    at_rmsg img = {};
    int ret_val = 0;
    int r = pin_cmd(cmd, "^CPIN", &img, &ret_val);
    if (refused)
        *refused = ret_val == CLM_RET_ERROR || ret_val == CLM_RET_CME || ret_val == CLM_RET_CMS;
    clm_pin_status st;
    return r == 0 && parse_pin_ex(&img, &st, 1) == 0 && st.result == -2 ? 0 : -1;
}

int at_set_active_pin(const char *pin)
{
    int read = 0;
    clm_pin_status st;
    int need = sim_card_need_validate(&read, &st);
    CLM_LOG(1, "=at_set_active_pin=b_is_check_pin=%d,b_is_need_validate=%d=\n", read, need);
    if (!need) {
        CLM_LOG(1, "at_set_active_pin,Need not validate!\n");
        return 0;
    }
    if (!pin)
        return -1;
    if (enter_pin(pin, nullptr) == 0) {
        CLM_LOG(1, "=at_set_active_pin=set success=\n");
        return 0;
    }
    CLM_LOG(1, "=at_set_active_pin=set error=\n");
    return -1;
}

void validate_pin()
{
    const char *saved = nvram_get("save_pin");
    char pin[32];
    snprintf(pin, sizeof pin, "%s", saved ? saved : "");
    int refused = 0;
    if (enter_pin(pin, &refused) == 0)
        clm_once_cmd_flag |= CLM_ONCE_PIN_DONE;
    else if (refused)
        g_nvram_pin_refused = 1;
    CLM_LOG(1, "=clm_once_cmd_flag=%d\n", clm_once_cmd_flag);
}

void validate_pin_code()
{
    int read = 0;
    clm_pin_status st;
    int need = sim_card_need_validate(&read, &st);
    if (!read) {
        CLM_LOG(1, "Check Pin status failed!\n");
    } else if (need) {
        CLM_LOG(1, "Need pin validate!\n");
        if (g_nvram_pin_refused)
            CLM_LOG(1, "the saved pin was refused before, not entered again\n");
        else
            validate_pin();
    } else {
        CLM_LOG(1, "Need not validate!\n");
        // A SIM that still asks for its PIN (too few attempts left) is not
        // done with; any other state is.
        if (strcmp(st.code, "SIM PIN") != 0)
            clm_once_cmd_flag |= CLM_ONCE_PIN_DONE;
    }
}

}  // namespace

void clm_pin_reset() { g_nvram_pin_refused = 0; }

void validate_pin_set_profile()
{
    CLM_LOG(1, "validate_pin_set_profile is enter <> \n");
    CLM_LOG(1, "==clm_once_cmd_flag=%d ==\n", clm_once_cmd_flag);
    if (clm_once_cmd_flag & CLM_ONCE_PIN_DONE)
        return;
    validate_pin_code();
}

int clm_flash_pin_handle(const char *ati)
{
    const char *fn = "at_active_pin_handle";
    bsp_pin_info rec;
    if (BSP_BHAL_GetPinInfo(&rec) != 0 || !rec.imei[0]) {
        CLM_LOG_FN(fn, 1, "==at_active_pin_handle =get imei from flash error==\n");
        return -1;
    }
    CLM_LOG_FN(fn, 1, "=get imei from flash success and imei=%s,autocheck=%d=\n", rec.imei,
               rec.autocheck);
    if (rec.autocheck != 1) {
        CLM_LOG_FN(fn, 1, "==at_active_pin_handle =no need active pin==\n");
        return 0;
    }
    if (ati && strstr(ati, "ERROR")) {
        CLM_LOG_FN(fn, 1, "==at_active_pin_handle no hspa card==\n");
        return 0;
    }
    if (ati && strstr(ati, rec.imei)) {
        CLM_LOG_FN(fn, 1, "=at_active_pin_handle enter the stored pin for imei=%s=\n", rec.imei);
        if (at_set_active_pin(rec.pin) == 0) {
            CLM_LOG_FN(fn, 1, "=at_active_pin_handle active pin success=\n");
            return 0;
        }
    }
    // Another stick, or the PIN was refused: never try this one again.
    rec.autocheck = 0;
    if (BSP_BHAL_SetPinInfo(&rec) != 0) {
        CLM_LOG_FN(fn, 1, "=at_active_pin_handle write no autocheck to flash error=\n");
        return -1;
    }
    CLM_LOG_FN(fn, 1, "=at_active_pin_handle set autocheck to 0  success=\n");
    CLM_LOG_FN(fn, 1, "=at_active_pin_handle active pin success=\n");
    return 0;
}
