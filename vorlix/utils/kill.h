// kill and killall: one handler, told apart by the name it runs under.
//
// kill_main is the applet. kill_main_inprocess is the same command for a
// caller that runs it inside its own process (the shell's kill builtin):
//   - it returns the exit status and never exits the process: no usage
//     text, no fatal exit for a wrong command line;
//   - messages go to standard error with applet_name as their prefix, as
//     the caller has set it;
//   - what it prints on standard output (the -l lists) is flushed before it
//     returns, so the caller may write its own output right after;
//   - it allocates nothing that outlives the call and touches no signal
//     disposition, no descriptor and no global the caller relies on.
// Only a failed allocation, or for killall a /proc that cannot be opened,
// can still end the process (through the fatal exit).
// argv[0] decides between kill and killall in both entries: killall when
// its third character from the end is 'a'. argv ends with a null pointer.
#pragma once

int kill_main(int argc, char **argv);
int kill_main_inprocess(int argc, char **argv);
