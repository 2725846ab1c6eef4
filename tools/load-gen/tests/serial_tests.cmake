# Runs one at a time with the other tests of the real program in application mode (see host/tests).
set_tests_properties(LoadGen.EveryCallCompletesAgainstTheServiceWithTheSampleIvr
                     PROPERTIES RESOURCE_LOCK varn_debug_terminate_event)
