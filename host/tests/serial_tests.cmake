# Tests that use the system-wide terminate event of application mode, or a configuration port
# derived from a free instance index, run one at a time.
set_tests_properties(Program.TerminateSignalsARunningInstanceOrSaysNoneIsThere
                     ApplicationMode.RunsTheServiceAndCtrlCStopsItInOrder
                     ApplicationMode.EachConsoleSignalStopsItAndTerminateFromAnotherProcessToo
                     ApplicationMode.ConfiguredScenariosReachTheConfigurationClients
                     ServiceMode.ReportsToTheNotifySocketAndSigtermStopsIt
                     PROPERTIES RESOURCE_LOCK varn_debug_terminate_event)
