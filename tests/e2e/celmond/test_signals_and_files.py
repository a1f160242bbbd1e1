"""Signals the server acts on (module reset request, call answer, the
version argument), PIN masking in its log, queues found with foreign
permissions, and a root prefix that needs quoting in shell commands."""
import os
import signal
import stat

import vxtest
from vxcelmond import CelmondRig, atclient, modemsim, wait_for

R = modemsim.Response
# The call-answer signal: 98 where the platform has it, else SIGRTMAX - 2.
SIG_ANSWER = 98 if signal.SIGRTMAX >= 99 else signal.SIGRTMAX - 2


def test_version_argument_creates_nothing(tmp_path):
    vxtest.celmond_path()
    root = str(tmp_path)

    def body():
        res = vxtest.run([vxtest.celmond_path(), "xemv"], env=vxtest.base_env(CELMOND_ROOT=root))
        return res.status, res.stdout, os.listdir(root), atclient._libc.msgget(
            atclient.ftok("r"), 0)
    status, out, files, qid = vxtest.sandbox_call(body)
    assert status == 0
    assert out == (b"\r\nKPX418ZN_VarB_1.01.022 CELMOND <celmond> V1.02.\n"
                   b"\r\nCELMOND ATSHARED V1.00.\n")
    assert files == [] and qid == -1


def test_reset_request_answer_signal_and_pin_masking():
    vxtest.celmond_path()

    def body():
        rig = CelmondRig(root_prefix="celmond root's tree-", start=False)
        # No service: a status poll keeps the state the stick's arrival wrote.
        rig.sim.set("AT^SYSINFO", R(["^SYSINFO:1,1,0,0,1,,0"]))
        with rig:
            rig.start()
            # The root prefix made it into the shell commands, quoted.
            assert rig.read("/var/at/umts_state") == b"0\n"
            # SIGUSR1: 32 zero bytes in the reset file, never through a link.
            rig.signal(signal.SIGUSR1)
            wait_for(lambda: rig.read("/tmp/rk220_reset") == bytes(32), 30, "the reset file")
            os.unlink(rig.path("/tmp/rk220_reset"))
            victim = rig.path("/tmp/victim")
            with open(victim, "w") as f:
                f.write("keep")
            os.symlink(victim, rig.path("/tmp/rk220_reset"))
            rig.signal(signal.SIGUSR1)
            rig.wait_log(b"open wm_reset error")
            assert open(victim).read() == "keep"
            # The answer signal runs ATA in the main loop.
            rig.signal(SIG_ANSWER)
            rig.sim.wait_command("ATA")
            wait_for(lambda: rig.read("/var/voice/cmdResult") == b"OK", 30, "OK")
            rig.sim.set("ATA", R(final="NO CARRIER"))
            rig.signal(SIG_ANSWER)
            wait_for(lambda: rig.read("/var/voice/cmdResult") == b"ERROR", 30, "ERROR")
            # The handler's line comes after the command's own.
            wait_for(lambda: b"at_ata_handle clm_set_ata fail" in rig.stderr(), 15, "the message")
            assert b"clm_set_ata ata fail" in rig.stderr()
            # PINs never reach the log, not even in the modem's echo. The
            # first request brings the once query (ATE0) first: echo goes
            # back on only after it.
            assert rig.at("AT+CSQ", "+CSQ")["ret_val"] == 2
            rig.sim.echo = True
            rig.sim.set('AT+CPIN="4711"', R(final="+CME ERROR: 16"))
            rig.sim.set('AT+CLCK="SC",1,"4711"', R())
            assert rig.at('AT+CPIN="4711"', "+CPIN")["ret_val"] == 5
            assert rig.at('AT+CLCK="SC",1,"4711"', "+CLCK")["ret_val"] == 2
            log = rig.log()
            assert b"4711" not in log
            assert b'AT+CPIN="****"' in log
            assert b'read usb data is <AT+CPIN="****"' in log  # the echo, masked
            assert stat.S_IMODE(os.stat(rig.path("/var/at/clmsv.log")).st_mode) == 0o600
        assert rig.status == 0
    vxtest.sandbox_call(body, timeout=120)


def test_foreign_queues_are_replaced():
    vxtest.celmond_path()

    def body():
        # Queues left by someone else, open to every writer.
        old = {p: atclient._libc.msgget(atclient.ftok(p), 0o1000 | 0o666) for p in "rsv"}
        assert all(v >= 0 for v in old.values())
        atclient.msgsnd(old["r"], 3, atclient.build_at_msg(3, 0, cmd=b"AT+STALE")[4:])
        with CelmondRig() as rig:
            for p in "rsv":
                qid = atclient.queue_id(p)
                assert qid != old[p]
            # Served in order: a stale request would have gone out first.
            assert rig.at("AT+CSQ", "+CSQ")["ret_val"] == 2
            assert "AT+STALE" not in rig.sim.commands()
        assert rig.status == 0
    vxtest.sandbox_call(body, timeout=60)
