# Engine (filter, hysteresis, sampling cycle) tests.
