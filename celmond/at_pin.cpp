// SIM PIN handling: the PIN record in flash after a modem start and the
// PIN saved in NVRAM at each status poll.
#include "celmond.h"
#include "platform.h"

void validate_pin_set_profile()
{
    CLM_LOG(1, "validate_pin_set_profile is enter <> \n");
    CLM_LOG(1, "==clm_once_cmd_flag=%d ==\n", clm_once_cmd_flag);
}

int clm_flash_pin_handle(const char *) { return 0; }
