"""scripts/unit-emulate's modules: the unit file, the plan of a run, stage 2 in the service's namespaces,
the supervision, the trace check and the command line."""
