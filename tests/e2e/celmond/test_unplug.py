"""Unplugging and plugging back the stick, while idle and during a
command: the status file, the marker file, the 1026 notifications and the
server surviving it."""
import os
import time

import vxtest
from vxcelmond import CelmondRig, atclient, modemsim, wait_for

R = modemsim.Response


def test_unplug_and_replug():
    vxtest.celmond_path()

    def body():
        rig = CelmondRig(start=False)
        # No service at first: an early periodic poll leaves the state alone.
        rig.sim.set("AT^SYSINFO", R(["^SYSINFO:1,1,0,0,1,,0"]))
        with rig:
            rig.start()
            wait_for(lambda: rig.voice_of(1026), 30, "the first 1026 record")
            assert rig.voice_of(1026) == [b"\x01\x00\x01" + bytes(249)]
            assert rig.read("/var/at/umts_state") == b"0\n"
            # The next status poll finds the SIM ready.
            rig.sim.set("AT^SYSINFO", R(["^SYSINFO:2,3,0,5,1,,4"]))
            assert rig.at("AT+CSQ", "+CSQ")["ret_val"] == 2
            wait_for(lambda: rig.read("/var/at/umts_state") == b"1\n", 30, "umts_state 1")
            with open(rig.path("/var/at/simreadystatus"), "w") as f:
                f.write("1\n")

            # Unplugged while idle.
            rig.sim.unplug()
            wait_for(lambda: rig.read("/var/at/umts_state") == b"2\n", 30, "umts_state 2")
            # The marker goes before the stick's absence is announced.
            wait_for(lambda: len(rig.voice_of(1026)) == 2, 30, "the second 1026 record")
            assert not os.path.exists(rig.path("/var/at/simreadystatus"))
            wait_for(lambda: b"SIM card down" in rig.stdout(), 15, "SIM card down")
            time.sleep(4.5)  # a few more attempts to find the port
            assert rig.voice_of(1026)[1:] == [b"\x01\x00\x00" + bytes(249)]
            assert rig.stdout().count(b"\n SIM card down. \n") == 1
            assert rig.alive()

            # Plugged back: announced once, served again.
            rig.sim.replug()
            wait_for(lambda: len(rig.voice_of(1026)) == 3, 30, "the stick to reappear")
            assert rig.voice_of(1026)[2] == b"\x01\x00\x01" + bytes(249)
            rig.wait_log(b"==AT_IDLE_S start==", count=rig.log().count(b"==AT_IDLE_S start==") + 1)
            r = rig.at("AT+CSQ", "+CSQ")
            assert (r["ret_val"], r["at_report_str"]) == (2, "+CSQ: 20,99")
            wait_for(lambda: rig.read("/var/at/umts_state") == b"1\n", 30, "umts_state 1 again")

            # Unplugged during a command: the client still gets its reply.
            rig.sim.set("AT+SLOW", R(["+SLOW: 1"], delay=3))
            q = atclient.Client(3, server_pid=rig.pid)
            q.post(atclient.build_at_msg(3, 0, cmd=b"AT+SLOW", match=b"+SLOW"))
            rig.sim.wait_command("AT+SLOW")
            rig.sim.unplug()
            r = q.reply(timeout=30, want_signal=False)
            assert r["ret_val"] == 5
            wait_for(lambda: rig.read("/var/at/umts_state") == b"2\n", 30, "umts_state 2")
            rig.sim.replug()
            wait_for(lambda: len(rig.voice_of(1026)) == 5, 30, "the stick to reappear")
            r = rig.at("AT+CSQ", "+CSQ")
            assert r["ret_val"] == 2
            assert rig.alive()
        assert rig.status == 0
    vxtest.sandbox_call(body, timeout=150)
