# Tests that use the system-wide terminate event of application mode run one at a time.
set_tests_properties(Program.TerminateSignalsARunningInstanceOrSaysNoneIsThere
                     ApplicationMode.RunsTheServiceAndCtrlCStopsItInOrder
                     ApplicationMode.EachConsoleSignalStopsItAndTerminateFromAnotherProcessToo
                     PROPERTIES RESOURCE_LOCK varn_debug_terminate_event)
