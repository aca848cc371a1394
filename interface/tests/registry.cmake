# Registry tests.
